// The custom proxy groups stored per profile.
#pragma once

#include <optional>
#include <vector>

#include "app/database/database.h"

namespace zelk::app::db {

class ProxyGroupsDao {
 public:
  explicit ProxyGroupsDao(Database& db) : db_(db) {}

  // The profile's groups by "order", NULL last. A stored type that does not parse fails it.
  Query<std::vector<ProxyGroup>> query(int64_t profileId) const;
  // Deletes the profile's groups (every group without a profile id), then inserts the given
  // ones with fresh order keys in list order.
  static ui::Result<void> setAllWithBatch(std::optional<int64_t> profileId, Batch& batch,
                                          const std::vector<ProxyGroup>& groups);

 private:
  Database& db_;
};

}  // namespace zelk::app::db
