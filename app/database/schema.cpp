/*
 * Describes the database tables and indexes as data and turns the descriptions into SQL. Three
 * helpers shape the column rows, each table or index function keeps one static description built
 * on its first call, and allSchemaEntities joins their statements in creation order. The same
 * column rows drive the checks and upserts in Put, so a change here alters both what a new file
 * looks like and what a write must supply. Callers may hold references to the descriptions, since
 * the statics live until the program exits.
 */
#include "app/database/schema.h"

#include <stdexcept>

namespace zelk::app::db {
namespace {

constexpr auto kReq = InsertNeed::required;
constexpr auto kNeed = InsertNeed::needed;
constexpr auto kOpt = InsertNeed::optional;

// An INTEGER key is optional on insert because SQLite treats such a column as its row id and picks
// a value when none is given. A TEXT key has no such source, so the insert must bring it.
ColumnDef Key(std::string_view name, std::string_view field, std::string_view type) {
  return {name, field, type, false, type == "TEXT" ? kReq : kOpt, {}, {}, false, true};
}
// The constraint comes before the default here, while ColumnDef holds them the other way round;
// the return line swaps them. Both are string views, so a mix-up would compile and yield broken
// SQL.
ColumnDef Col(std::string_view name, std::string_view field, std::string_view type, bool nullable,
              InsertNeed need = kOpt, std::string_view constraint = {}, std::string_view def = {}) {
  return {name, field, type, nullable, need, def, constraint, false, false};
}
// A converted column holds text made from a richer value. When it may not be NULL it is marked
// needed rather than required, so a missing one passes the write check and is refused by SQLite's
// NOT NULL instead.
ColumnDef Converted(std::string_view name, std::string_view field, bool nullable) {
  return {name, field, "TEXT", nullable, nullable ? kOpt : kNeed, {}, {}, true, false};
}

}  // namespace

// Returns the first column marked as primary key. createSql and Put both build their SQL from this
// one column, so a key made of several columns is not supported.
const ColumnDef& TableDef::key() const {
  for (const auto& c : columns)
    if (c.primaryKey) return c;
  throw std::logic_error("table without a key");
}

int TableDef::indexOf(std::string_view column) const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == column) return static_cast<int>(i);
  return -1;
}

// Default and constraint are pasted in as raw SQL, so a text default would have to carry its own
// quotes. For no_resolve the result is "no_resolve" INTEGER NOT NULL DEFAULT 0 CHECK ("no_resolve"
// IN (0, 1)). The name is quoted because columns such as order are SQL keywords.
std::string TableDef::columnSql(const ColumnDef& c) const {
  std::string out = "\"" + std::string(c.name) + "\" " + std::string(c.type);
  out += c.nullable ? " NULL" : " NOT NULL";
  if (!c.defaultValue.empty()) out += " DEFAULT " + std::string(c.defaultValue);
  if (!c.constraint.empty()) out += " " + std::string(c.constraint);
  return out;
}

// Running the statement on a file that already has the table does nothing, so a column added to a
// description does not reach older files this way.
std::string TableDef::createSql() const {
  std::string out = "CREATE TABLE IF NOT EXISTS \"" + std::string(name) + "\" (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    out += columnSql(columns[i]);
  }
  // The key is written as a table constraint after the columns. SQLite still makes a lone INTEGER
  // key its row id in this form, while a TEXT key gets a separate automatic index.
  out += ", PRIMARY KEY (\"" + std::string(key().name) + "\"));";
  return out;
}

// The order column is an INTEGER here but TEXT in the link and group tables, so the two kinds of
// position cannot be mixed. script_id carries no REFERENCES clause, so the schema itself does not
// tie it to the scripts table.
const TableDef& profilesTable() {
  static const TableDef t{
      "profiles",
      "ProfilesCompanion",
      {
          Key("id", "id", "INTEGER"),
          Col("label", "label", "TEXT", false, kReq),
          Col("current_group_name", "currentGroupName", "TEXT", true),
          Col("url", "url", "TEXT", false, kReq),
          Col("last_update_date", "lastUpdateDate", "INTEGER", true),
          Converted("overwrite_type", "overwriteType", false),
          Col("script_id", "scriptId", "INTEGER", true),
          Col("match_target", "matchTarget", "TEXT", true),
          Col("auto_update_duration_millis", "autoUpdateDurationMillis", "INTEGER", false, kReq),
          Converted("subscription_info", "subscriptionInfo", true),
          Col("auto_update", "autoUpdate", "INTEGER", false, kReq, "CHECK (\"auto_update\" IN (0, 1))"),
          Converted("selected_map", "selectedMap", false),
          Converted("unfold_set", "unfoldSet", false),
          Col("order", "order", "INTEGER", true),
      },
      false};
  return t;
}

const TableDef& scriptsTable() {
  static const TableDef t{"scripts",
                          "ScriptsCompanion",
                          {
                              Key("id", "id", "INTEGER"),
                              Col("label", "label", "TEXT", false, kReq),
                              Col("last_update_time", "lastUpdateTime", "INTEGER", false, kReq),
                          },
                          false};
  return t;
}

// The two flags are NOT NULL yet optional on insert, which works only because of their default 0.
// Without the default, an insert that leaves them out would pass the write check and then fail in
// SQLite.
const TableDef& rulesTable() {
  static const TableDef t{
      "rules",
      "RulesCompanion",
      {
          Key("id", "id", "INTEGER"),
          Converted("rule_action", "ruleAction", false),
          Col("content", "content", "TEXT", true),
          Col("rule_target", "ruleTarget", "TEXT", true),
          Col("rule_provider", "ruleProvider", "TEXT", true),
          Col("sub_rule", "subRule", "TEXT", true),
          Col("no_resolve", "noResolve", "INTEGER", false, kOpt, "CHECK (\"no_resolve\" IN (0, 1))", "0"),
          Col("src", "src", "INTEGER", false, kOpt, "CHECK (\"src\" IN (0, 1))", "0"),
      },
      false};
  return t;
}

// The key is a text joined from the link's parts, such as 3_7_added, so SQLite keeps a row id
// beside it and the last flag is true. profile_id may be NULL, for a link that belongs to no
// profile.
const TableDef& profileRuleLinksTable() {
  static const TableDef t{
      "profile_rule_mapping",
      "ProfileRuleLinksCompanion",
      {
          Key("id", "id", "TEXT"),
          Col("profile_id", "profileId", "INTEGER", true, kOpt, "REFERENCES profiles (id) ON DELETE CASCADE"),
          Col("rule_id", "ruleId", "INTEGER", false, kReq, "REFERENCES rules (id) ON DELETE CASCADE"),
          Converted("scene", "scene", true),
          Col("order", "order", "TEXT", true),
      },
      true};
  return t;
}

// Most options may be NULL, which keeps "not set" apart from false or an empty list. The CHECK on
// the nullable flags still admits NULL, because NULL IN (0, 1) gives NULL and SQLite rejects a row
// only when a check is false.
const TableDef& proxyGroupsTable() {
  static const TableDef t{
      "proxy_groups",
      "ProxyGroupsCompanion",
      {
          Key("id", "id", "INTEGER"),
          Col("profile_id", "profileId", "INTEGER", true, kOpt, "REFERENCES profiles (id) ON DELETE CASCADE"),
          Col("name", "name", "TEXT", false, kReq),
          Col("type", "type", "TEXT", false, kReq),
          Converted("proxies", "proxies", true),
          Converted("use", "use", true),
          Col("url", "url", "TEXT", true),
          Col("interval", "interval", "INTEGER", true),
          Col("timeout", "timeout", "INTEGER", true),
          Col("max_failed_times", "maxFailedTimes", "INTEGER", true),
          Col("lazy", "lazy", "INTEGER", true, kOpt, "CHECK (\"lazy\" IN (0, 1))"),
          Col("disable_u_d_p", "disableUDP", "INTEGER", true, kOpt, "CHECK (\"disable_u_d_p\" IN (0, 1))"),
          Col("filter", "filter", "TEXT", true),
          Col("exclude_filter", "excludeFilter", "TEXT", true),
          Col("exclude_type", "excludeType", "TEXT", true),
          Col("expected_status", "expectedStatus", "TEXT", true),
          Col("include_all", "includeAll", "INTEGER", true, kOpt, "CHECK (\"include_all\" IN (0, 1))"),
          Col("include_all_proxies", "includeAllProxies", "INTEGER", true, kOpt,
              "CHECK (\"include_all_proxies\" IN (0, 1))"),
          Col("include_all_providers", "includeAllProviders", "INTEGER", true, kOpt,
              "CHECK (\"include_all_providers\" IN (0, 1))"),
          Col("hidden", "hidden", "INTEGER", true, kOpt, "CHECK (\"hidden\" IN (0, 1))"),
          Col("icon", "icon", "TEXT", true),
          Col("order", "order", "TEXT", true),
      },
      false};
  return t;
}

const TableDef& iconRecordsTable() {
  static const TableDef t{"icon_records",
                          "IconRecordsCompanion",
                          {
                              Key("url", "url", "TEXT"),
                              Col("last_accessed", "lastAccessed", "INTEGER", false, kReq),
                          },
                          true};
  return t;
}

// Unlike the table statements, the index statements have no IF NOT EXISTS, so running one against
// a file that already has the index is an error.
const IndexDef& idxRuleTarget() {
  static const IndexDef i{"idx_rule_target", "CREATE INDEX idx_rule_target ON rules (rule_target)"};
  return i;
}
// The column order lets SQLite narrow by profile, then by scene, and read the links already sorted
// by order.
const IndexDef& idxProfileSceneOrder() {
  static const IndexDef i{
      "idx_profile_scene_order",
      "CREATE INDEX idx_profile_scene_order ON profile_rule_mapping (profile_id, scene, \"order\")"};
  return i;
}
const IndexDef& idxProfileNameOrder() {
  static const IndexDef i{"idx_profile_name_order",
                          "CREATE INDEX idx_profile_name_order ON proxy_groups (profile_id, name, \"order\")"};
  return i;
}
// With last_accessed first, rows can be walked by age, and the url is read from the index without
// a visit to the table.
const IndexDef& lastAccessedUrl() {
  static const IndexDef i{"last_accessed_url", "CREATE INDEX last_accessed_url ON icon_records (last_accessed, url)"};
  return i;
}

std::vector<std::string> allSchemaEntities() {
  std::vector<std::string> out;
  for (const TableDef* t : {&profilesTable(), &scriptsTable(), &rulesTable(), &profileRuleLinksTable(),
                            &proxyGroupsTable(), &iconRecordsTable()})
    out.push_back(t->createSql());
  // The indexes come last because CREATE INDEX fails when its table does not exist yet.
  for (const IndexDef* i : {&idxRuleTarget(), &idxProfileSceneOrder(), &idxProfileNameOrder(), &lastAccessedUrl()})
    out.emplace_back(i->sql);
  return out;
}

}  // namespace zelk::app::db
