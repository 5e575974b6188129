// Queries and bulk writes of the profiles table.
#pragma once

#include <vector>

#include "app/database/database.h"

namespace zelk::app::db {

class ProfilesDao {
 public:
  explicit ProfilesDao(Database& db) : db_(db) {}

  // Every profile by "order" (NULL last), then by id.
  Query<std::vector<Profile>> all() const;
  // The list becomes the stored one: orders 0..n-1 in list order, every other profile deleted.
  ui::Future<ui::Result<void>> setAll(const std::vector<Profile>& profiles);

  static void setAllWithBatch(Batch& batch, const std::vector<Profile>& profiles);
  // Upserts only; deletes nothing.
  static void putAllWithBatch(Batch& batch, std::vector<Companion> records);

 private:
  Database& db_;
};

}  // namespace zelk::app::db
