// Queries and bulk writes of the scripts table (the scripts' texts live in files).
#pragma once

#include <optional>
#include <vector>

#include "app/database/database.h"

namespace zelk::app::db {

class ScriptsDao {
 public:
  explicit ScriptsDao(Database& db) : db_(db) {}

  // In the table's own order.
  Query<std::vector<Script>> all() const;
  Query<std::optional<Script>> get(int64_t id) const;
  // Upserts the scripts, then deletes every other one.
  static void setAllWithBatch(Batch& batch, const std::vector<Script>& scripts);

 private:
  Database& db_;
};

}  // namespace zelk::app::db
