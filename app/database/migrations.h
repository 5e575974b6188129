// Opening database.sqlite on the database thread: a new file gets the whole schema, an older
// one passes through the upgrade steps from its user_version on, and every opening then runs
// the repairs of rule data that older versions wrote. The version becomes 4 only once all of
// that succeeded, so a failed step runs again at the next start.
#pragma once

#include <memory>
#include <string>

#include "app/common/error/error.h"

namespace SQLite {
class Database;
}

namespace zelk::app::db {

struct Opened {
  std::unique_ptr<SQLite::Database> db;
  bool repairedLegacyRules = false;  // the one-time repair ran and finished
};

// repairLegacyRules: the installation has not finished the one-time repair yet.
ui::Result<Opened> OpenDatabase(const std::string& path, bool repairLegacyRules);

// The steps, also run on their own by the tests.
void UpgradeFrom(SQLite::Database& db, int64_t from);
void SanitizeLegacyRuleData(SQLite::Database& db);
// Turns the one-line rules of version 1 into the column form.
void MigrateRules(SQLite::Database& db);
void AddColumnIfMissing(SQLite::Database& db, const std::string& table, const std::string& column);
bool ColumnExists(SQLite::Database& db, const std::string& table, const std::string& column);
bool TableExists(SQLite::Database& db, const std::string& table);

}  // namespace zelk::app::db
