/*
 * Reads a profile's groups in key order and replaces them as a whole through a caller's batch,
 * which the caller still has to run.
 */
#include "app/database/proxy_groups_dao.h"

#include <SQLiteCpp/Statement.h>

#include "app/common/utils/indexing.h"
#include "app/database/rows.h"

namespace zelk::app::db {

Query<std::vector<ProxyGroup>> ProxyGroupsDao::query(int64_t profileId) const {
  return {db_, {"proxy_groups"}, [profileId](SQLite::Database& db) {
            SQLite::Statement q(db,
                                "SELECT * FROM \"proxy_groups\" WHERE \"profile_id\" = ? ORDER BY \"order\" IS NULL, "
                                "\"order\" ASC");
            q.bind(1, profileId);
            return ReadAll(q, ReadProxyGroup);
          }};
}

ui::Result<void> ProxyGroupsDao::setAllWithBatch(std::optional<int64_t> profileId, Batch& batch,
                                                 const std::vector<ProxyGroup>& groups) {
  // The keys come first, so a failure here returns before the batch has been touched.
  auto keys = ui::generateNKeysBetween(groups.size());
  if (!keys) return ui::Fail(keys.error());
  std::vector<Companion> records;
  for (size_t i = 0; i < groups.size(); ++i) records.push_back(ToCompanion(groups[i], profileId, (*keys)[i]));
  // An empty condition restricts nothing: without a profile id the groups of all profiles are
  // deleted before the new ones go in.
  Condition deletion = profileId ? Condition{"\"profile_id\" = ?", {*profileId}} : Condition{};
  batch.setAll(proxyGroupsTable(), std::move(records), std::move(deletion), /*preDelete=*/true);
  return {};
}

}  // namespace zelk::app::db
