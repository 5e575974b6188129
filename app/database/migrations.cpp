/*
 * Opens the database file and brings its schema and rule data up to the current version.
 * OpenDatabase reads user_version, creates the whole schema when it is 0 or lets UpgradeFrom run
 * the steps for an older one, repairs legacy rules when asked, and stamps the new version last.
 * The upgrade and the repair share SanitizeLegacyRuleData, which must cope with files from before
 * and after MigrateRules split the rule line into columns. Failures travel as exceptions until
 * OpenDatabase turns them into a failed result.
 */
#include "app/database/migrations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "app/common/print/print.h"
#include "app/database/rows.h"
#include "app/database/rules_dao.h"
#include "app/database/schema.h"
#include "app/database/sql_thread.h"
#include "app/rules/rule_values.h"

namespace zelk::app::db {
namespace {

// An unknown name is a programming error, hence logic_error rather than a null result.
const TableDef& TableNamed(const std::string& name) {
  for (const TableDef* t : {&profilesTable(), &scriptsTable(), &rulesTable(), &profileRuleLinksTable(),
                            &proxyGroupsTable(), &iconRecordsTable()})
    if (t->name == name) return *t;
  throw std::logic_error("no table " + name);
}

bool Blank(const std::optional<std::string>& s) { return !s || s->empty(); }

struct StoredRule {
  int64_t id;
  std::optional<std::string> action, content, target, provider, subRule;
};

// Fills blank columns from what the stored action text parses to; a column that already has text
// wins. The parsed target goes to sub_rule for SUB_RULE and to rule_target otherwise. With blank
// columns, an action parsed as SUB_RULE with target "ads" ends with sub_rule "ads" and a null
// rule_target.
void RepairRule(SQLite::Database& db, const StoredRule& row, std::vector<int64_t>& dropped) {
  StoredRuleAction parsed = parseStoredRuleAction(row.action.value_or(""));
  const bool subRuleAction = parsed.action == RuleAction::SUB_RULE;
  const std::string action(Name(parsed.action));
  std::optional<std::string> content = Blank(row.content) ? parsed.content : row.content;
  std::optional<std::string> target = !Blank(row.target) ? row.target : subRuleAction ? std::nullopt : parsed.target;
  std::optional<std::string> subRule = (!Blank(row.subRule) || !subRuleAction) ? row.subRule : parsed.target;
  // Rows that are already right cost no write. Null and empty text differ here, so an empty column
  // whose replacement is null is still updated.
  if (row.action != action || row.content != content || row.target != target || row.subRule != subRule) {
    SQLite::Statement update(
        db,
        "UPDATE rules SET rule_action = ?, content = ?, rule_target = ?, rule_provider = ?, sub_rule = ? WHERE id = ?");
    auto text = [](const std::optional<std::string>& s) { return s ? SqlValue(*s) : SqlNull(); };
    BindAll(update, {action, text(content), text(target), text(row.provider), text(subRule), row.id});
    update.exec();
  }
  // Judged on the repaired values, not the stored ones, so a rule that the repair completed is
  // kept.
  Rule rule;
  rule.id = row.id;
  rule.ruleAction = parsed.action;
  rule.content = content;
  rule.ruleTarget = target;
  rule.ruleProvider = row.provider;
  rule.subRule = subRule;
  if (!rule.isInjectable()) dropped.push_back(row.id);
}

std::vector<std::string> ColumnNames(SQLite::Database& db, const std::string& table) {
  SQLite::Statement info(db, "PRAGMA table_info(" + table + ")");
  std::vector<std::string> names;
  while (info.executeStep()) names.push_back(info.getColumn("name").getString());
  return names;
}

}  // namespace

bool TableExists(SQLite::Database& db, const std::string& table) {
  SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = ? AND name = ? LIMIT 1");
  BindAll(q, {std::string("table"), table});
  return q.executeStep();
}

bool ColumnExists(SQLite::Database& db, const std::string& table, const std::string& column) {
  for (const auto& name : ColumnNames(db, table))
    if (name == column) return true;
  return false;
}

void AddColumnIfMissing(SQLite::Database& db, const std::string& table, const std::string& column) {
  if (ColumnExists(db, table, column)) return;
  const TableDef& def = TableNamed(table);
  int at = def.indexOf(column);
  if (at < 0) throw std::logic_error(table + " has no column " + column);
  // The column can still appear between the check and this statement when another connection adds
  // it. That error names the column and is only logged; others are rethrown.
  try {
    db.exec("ALTER TABLE \"" + table + "\" ADD COLUMN " + def.columnSql(def.columns[static_cast<size_t>(at)]));
  } catch (const SQLite::Exception& e) {
    std::string text = e.what();
    if (text.find("duplicate column") == std::string::npos || text.find(column) == std::string::npos) throw;
    ui::commonPrint().log("skip duplicate column " + table + "." + column + ": " + text, ui::PrintLevel::info);
  }
}

void SanitizeLegacyRuleData(SQLite::Database& db) {
  if (TableExists(db, "profile_rule_mapping") && ColumnExists(db, "profile_rule_mapping", "scene")) {
    db.exec(
        "UPDATE profile_rule_mapping SET scene = NULL WHERE scene IS NOT NULL AND scene NOT IN ('added', 'disabled', "
        "'custom')");
  }
  // Rules still in the one-line form have no rule_action and are left to MigrateRules.
  if (!TableExists(db, "rules") || !ColumnExists(db, "rules", "rule_action")) return;
  // All rows are read before the first update, so no query is still walking the table while
  // RepairRule changes it.
  std::vector<StoredRule> rows;
  {
    SQLite::Statement q(db, "SELECT id, rule_action, content, rule_target, rule_provider, sub_rule FROM rules");
    while (q.executeStep()) {
      rows.push_back({RequiredInt(q, "id"), OptionalText(q, "rule_action"), OptionalText(q, "content"),
                      OptionalText(q, "rule_target"), OptionalText(q, "rule_provider"), OptionalText(q, "sub_rule")});
    }
  }
  std::vector<int64_t> dropped;
  for (const auto& row : rows) RepairRule(db, row, dropped);
  // The links go first, so no profile is left pointing at a rule that is gone.
  for (int64_t id : dropped) {
    SQLite::Statement links(db, "DELETE FROM profile_rule_mapping WHERE rule_id = ?");
    links.bind(1, id);
    links.exec();
    SQLite::Statement rule(db, "DELETE FROM rules WHERE id = ?");
    rule.bind(1, id);
    rule.exec();
  }
}

void MigrateRules(SQLite::Database& db) {
  auto columns = ColumnNames(db, "rules");
  // No columns means no table: it is created in its current form, with no lines to convert.
  if (columns.empty()) {
    db.exec(rulesTable().createSql());
    return;
  }
  for (const auto& c : columns)
    if (c == "rule_action") return;
  // SQLite refuses to add a NOT NULL column without a non-null default, and existing rows take
  // that default until they are converted below.
  for (const char* column :
       {"rule_action TEXT NOT NULL DEFAULT \"\"", "content TEXT", "rule_target TEXT", "rule_provider TEXT",
        "sub_rule TEXT", "no_resolve INTEGER NOT NULL DEFAULT 0", "src INTEGER NOT NULL DEFAULT 0"})
    db.exec(std::string("ALTER TABLE rules ADD COLUMN ") + column);
  std::vector<std::pair<int64_t, std::string>> lines;
  {
    SQLite::Statement q(db, "SELECT id, value FROM rules");
    while (q.executeStep()) lines.emplace_back(RequiredInt(q, "id"), OptionalText(q, "value").value_or(""));
  }
  auto text = [](const std::optional<std::string>& s) { return s ? SqlValue(*s) : SqlNull(); };
  for (const auto& [id, line] : lines) {
    Rule rule = Rule::parse(line, id);
    SQLite::Statement update(db,
                             "UPDATE rules SET rule_action = ?, content = ?, rule_target = ?, rule_provider = ?, "
                             "sub_rule = ?, no_resolve = ?, src = ? WHERE id = ?");
    BindAll(update, {std::string(Name(rule.ruleAction)), text(rule.content), text(rule.ruleTarget),
                     text(rule.ruleProvider), text(rule.subRule), SqlBool(rule.noResolve), SqlBool(rule.src), id});
    update.exec();
  }
  // The old line may go only now that every row has been parsed into the new columns.
  db.exec("ALTER TABLE rules DROP COLUMN value");
  db.exec(std::string(idxRuleTarget().sql));
}

// The steps add up: a file at version 1 runs all three blocks, one at version 3 only the last. In
// the first block the second sanitizing is needed for the rows MigrateRules has just written, and
// the orders are reset once unusable rules are gone.
void UpgradeFrom(SQLite::Database& db, int64_t from) {
  if (from < 2) {
    db.exec(proxyGroupsTable().createSql());
    db.exec(iconRecordsTable().createSql());
    SanitizeLegacyRuleData(db);
    MigrateRules(db);
    SanitizeLegacyRuleData(db);
    RulesDao::resetOrders(db);
  }
  if (from < 3) {
    SanitizeLegacyRuleData(db);
    RulesDao::resetOrders(db);
  }
  if (from < 4) AddColumnIfMissing(db, "profiles", "match_target");
}

ui::Result<Opened> OpenDatabase(const std::string& path, bool repairLegacyRules) {
  try {
    auto parent = std::filesystem::path(path).parent_path();
    std::error_code ignored;
    // True only when the directory was created here, so one that already existed keeps its
    // permissions.
    if (!parent.empty() && std::filesystem::create_directories(parent, ignored)) {
      std::filesystem::permissions(parent, std::filesystem::perms::owner_all, ignored);
    }
    // The subscription URLs with their tokens live here: the file (and the journals SQLite
    // makes with its mode) is the user's alone, also one an earlier version left 0644.
    if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
      ::fchmod(fd, 0600);
      ::close(fd);
    }
    auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    const int64_t version = db->execAndGet("PRAGMA user_version").getInt64();
    if (version == 0) {
      for (const auto& sql : allSchemaEntities()) db->exec(sql);
    } else if (version < kSchemaVersion) {
      UpgradeFrom(*db, version);
    }
    // Runs whatever the version says, so a file already stamped as current but lacking the column
    // gets it too.
    AddColumnIfMissing(*db, "profiles", "match_target");
    Opened opened;
    if (repairLegacyRules) {
      SanitizeLegacyRuleData(*db);
      opened.repairedLegacyRules = true;
    }
    // Stamped last: if an earlier step throws, the file keeps its old version and the next opening
    // takes the same branch again.
    if (version != kSchemaVersion) db->exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    opened.db = std::move(db);
    return opened;
  } catch (...) {
    return ui::Fail(ErrorOfCurrentException());
  }
}

}  // namespace zelk::app::db
