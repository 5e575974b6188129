/*
 * Reads scripts as queries that pair the tables they use with a function to run on the connection,
 * and adds the replacement of the whole script list to a caller's batch.
 */
#include "app/database/scripts_dao.h"

#include <SQLiteCpp/Statement.h>

#include "app/database/rows.h"

namespace zelk::app::db {

Query<std::vector<Script>> ScriptsDao::all() const {
  return {db_, {"scripts"}, [](SQLite::Database& db) {
            SQLite::Statement q(db, "SELECT * FROM \"scripts\"");
            return ReadAll(q, ReadScript);
          }};
}

Query<std::optional<Script>> ScriptsDao::get(int64_t id) const {
  return {db_, {"scripts"}, [id](SQLite::Database& db) -> std::optional<Script> {
            SQLite::Statement q(db, "SELECT * FROM \"scripts\" WHERE \"id\" = ?");
            q.bind(1, id);
            if (!q.executeStep()) return std::nullopt;
            return ReadScript(q);
          }};
}

// The ids kept for the deletion are collected beside the records. With an empty list the NOT IN
// condition turns into a constant true, so the batch then deletes every script.
void ScriptsDao::setAllWithBatch(Batch& batch, const std::vector<Script>& scripts) {
  std::vector<Companion> records;
  std::vector<SqlValue> ids;
  for (const auto& s : scripts) {
    records.push_back(ToCompanion(s));
    ids.emplace_back(s.id);
  }
  batch.setAll(scriptsTable(), std::move(records), InValues("id", ids, /*negate=*/true));
}

}  // namespace zelk::app::db
