// The stored file format: what a new file holds and how values are stored and read.
#include <gtest/gtest.h>

#include "app/database/database_testing.h"
#include "app/database/profiles_dao.h"
#include "app/database/proxy_groups_dao.h"
#include "app/database/rules_dao.h"
#include "app/database/scripts_dao.h"

namespace zelk::app::db {
namespace {

using testing::DatabaseTest;

// The tests look at the file from two sides: Db() goes through the application's data access
// classes, and Raw() gives a plain SQLite connection that sees the stored values. Exec writes
// through the raw side, past the application's write check, and can therefore plant rows that the
// application would not write itself.
class SchemaTest : public DatabaseTest {
 protected:
  // Makes the application create the file.
  void Create() { Ok(Db().profilesDao().all().get()); }
  // The connection lasts for one call and is closed on return, so it holds no lock while the
  // application reads next. A refused statement throws SQLite::Exception straight into the test.
  void Exec(const std::string& sql) {
    auto raw = Raw();
    raw.exec(sql);
  }
  // Label and url are derived from the id, so samples with different ids differ in these too. The
  // order is not set here.
  Profile Sample(int64_t id) {
    Profile p;
    p.id = id;
    p.label = "p" + std::to_string(id);
    p.url = "https://example.com/" + std::to_string(id);
    p.autoUpdateDuration = std::chrono::hours(24);
    return p;
  }
};

TEST_F(SchemaTest, ANewFileHoldsTheTablesAndIndexesInSchemaOrderAtVersionFour) {
  Create();
  auto raw = Raw();
  // Row ids in sqlite_master grow as entities are created, so sorting by them shows the creation
  // order. The name filter drops the indexes SQLite makes by itself for text keys.
  SQLite::Statement q(raw, "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
  std::vector<std::string> entities;
  while (q.executeStep()) entities.push_back(q.getColumn(0).getString() + " " + q.getColumn(1).getString());
  EXPECT_EQ(entities, (std::vector<std::string>{
                          "table profiles", "table scripts", "table rules", "table profile_rule_mapping",
                          "table proxy_groups", "table icon_records", "index idx_rule_target",
                          "index idx_profile_scene_order", "index idx_profile_name_order", "index last_accessed_url"}));
  EXPECT_EQ(ScalarInt(raw, "PRAGMA user_version"), 4);
  // The repair ran on the new file and is not run again.
  EXPECT_EQ(prefs_->getBool(kLegacyRuleSanitizedKey), true);
}

// The statements are compared as whole strings, so a change in spacing, quoting or column order in
// the generator fails here even when SQLite would accept it.
TEST_F(SchemaTest, TablesAreCreatedByTheirExactStatements) {
  Create();
  auto raw = Raw();
  auto sqlOf = [&](const std::string& name) {
    SQLite::Statement q(raw, "SELECT sql FROM sqlite_master WHERE name = ?");
    q.bind(1, name);
    // This is EXPECT and not ASSERT because a fatal assertion returns without a value, which a
    // lambda that returns a string cannot do.
    EXPECT_TRUE(q.executeStep()) << name;
    return q.getColumn(0).getString();
  };
  // SQLite keeps the statement without "IF NOT EXISTS" and the final semicolon.
  EXPECT_EQ(sqlOf("rules"),
            "CREATE TABLE \"rules\" (\"id\" INTEGER NOT NULL, \"rule_action\" TEXT NOT NULL, \"content\" TEXT NULL, "
            "\"rule_target\" TEXT NULL, \"rule_provider\" TEXT NULL, \"sub_rule\" TEXT NULL, \"no_resolve\" INTEGER "
            "NOT NULL DEFAULT 0 CHECK (\"no_resolve\" IN (0, 1)), \"src\" INTEGER NOT NULL DEFAULT 0 CHECK (\"src\" "
            "IN (0, 1)), PRIMARY KEY (\"id\"))");
  EXPECT_EQ(sqlOf("profile_rule_mapping"),
            "CREATE TABLE \"profile_rule_mapping\" (\"id\" TEXT NOT NULL, \"profile_id\" INTEGER NULL REFERENCES "
            "profiles (id) ON DELETE CASCADE, \"rule_id\" INTEGER NOT NULL REFERENCES rules (id) ON DELETE CASCADE, "
            "\"scene\" TEXT NULL, \"order\" TEXT NULL, PRIMARY KEY (\"id\"))");
  EXPECT_EQ(sqlOf("idx_profile_scene_order"),
            "CREATE INDEX idx_profile_scene_order ON profile_rule_mapping (profile_id, scene, \"order\")");
  // table_info lists columns in declared order, so the size and two positions are enough to notice
  // a column that was added, dropped or moved.
  SQLite::Statement columns(raw, "PRAGMA table_info(proxy_groups)");
  std::vector<std::string> names;
  while (columns.executeStep()) names.push_back(columns.getColumn("name").getString());
  // This one must be fatal, since the lines below index into the list.
  ASSERT_EQ(names.size(), 22u);
  EXPECT_EQ(names[11], "disable_u_d_p");
  EXPECT_EQ(names[21], "order");
}

TEST_F(SchemaTest, RuleFlagsDefaultToFalseAndBooleanColumnsAdmitOnlyZeroAndOne) {
  Create();
  // The insert leaves out no_resolve and src, so the values read back come from the column
  // defaults.
  Exec("INSERT INTO rules (id, rule_action, content, rule_target) VALUES (1, 'DOMAIN', 'a.com', 'DIRECT')");
  // The link gives neither profile nor scene, which the table permits; rule_id is its one
  // mandatory column besides the key.
  Exec("INSERT INTO profile_rule_mapping (id, rule_id) VALUES ('1', 1)");
  auto rules = Ok(Db().rulesDao().query().get());
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_FALSE(rules[0].noResolve);
  EXPECT_FALSE(rules[0].src);
  // The CHECK admits 0 and 1, so 2 is refused by SQLite itself, even on a connection that skips
  // the application's checks.
  EXPECT_THROW(Exec("UPDATE rules SET src = 2"), SQLite::Exception);
}

// Negative times show that rounding goes down and not toward zero: -1500 becomes -((1500 + 999) /
// 1000) = -2, while the exact second -1000 becomes -(1999 / 1000) = -1. Reading multiplies by
// 1000, so -1500 comes back as -2000.
TEST_F(SchemaTest, TimePointsAreStoredAsWholeSecondsRoundedDown) {
  struct Case {
    int64_t millis;
    int64_t stored;
  };
  for (Case c : {Case{1700000000999, 1700000000}, Case{-1500, -2}, Case{-1000, -1}, Case{0, 0}}) {
    // The time doubles as the row's id, which gives each case its own row, including ids that are
    // zero or negative.
    Script s{c.millis, "s", c.millis};
    Ok(Db().put(ToCompanion(s)));
    auto raw = Raw();
    EXPECT_EQ(ScalarInt(raw, "SELECT last_update_time FROM scripts WHERE id = " + std::to_string(c.millis)), c.stored);
    auto read = Ok(Db().scriptsDao().get(c.millis).get());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->lastUpdateTime, c.stored * 1000);
  }
}

// Time points lose their milliseconds in the file, but the update duration keeps them: 90,500,000
// microseconds are stored as 90500, not as 90 seconds.
TEST_F(SchemaTest, ProfileColumnsRoundTripAndKeepTheirStoredForms) {
  Profile p = Sample(7);
  p.lastUpdateDate = 1700000000123;
  p.autoUpdateDuration = std::chrono::microseconds(90'500'000);
  p.selectedMap = {{"Proxy", "HK"}};
  p.unfoldSet = {"Proxy"};
  p.subscriptionInfo = SubscriptionInfo{1, 2, 3, 4};
  p.overwriteType = OverwriteType::custom;
  p.matchTarget = "DIRECT";
  Ok(Db().profilesDao().setAll({p}));
  auto raw = Raw();
  EXPECT_EQ(ScalarInt(raw, "SELECT auto_update_duration_millis FROM profiles"), 90500);
  SQLite::Statement q(raw, "SELECT overwrite_type, selected_map, unfold_set, subscription_info FROM profiles");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "custom");
  EXPECT_EQ(q.getColumn(1).getString(), R"({"Proxy":"HK"})");
  EXPECT_EQ(q.getColumn(2).getString(), R"(["Proxy"])");
  EXPECT_EQ(q.getColumn(3).getString(), R"({"upload":1,"download":2,"total":3,"expire":4})");
  auto read = Ok(Db().profilesDao().all().get());
  ASSERT_EQ(read.size(), 1u);
  // Two fields differ after the round trip. The date drops from ...123 to ...000 because whole
  // seconds are stored, and the order, unset in the sample, reads back as 0 for the first profile
  // in the list.
  Profile expected = p;
  expected.lastUpdateDate = 1700000000000;
  expected.order = 0;
  EXPECT_EQ(read[0], expected);
}

TEST_F(SchemaTest, StoredTextsReadAsTheirModelsOrFailTheRead) {
  Create();
  // The planted texts are valid but incomplete or untidy: subscription_info names just the total,
  // so its other numbers read as 0, and the doubled "x" in unfold_set collapses in the set.
  Exec(
      "INSERT INTO profiles (id, label, url, overwrite_type, auto_update_duration_millis, subscription_info, "
      "auto_update, selected_map, unfold_set) VALUES (1, 'a', '', 'standard', 1000, '{\"total\": 5}', 1, '{}', "
      "'[\"x\", \"y\", \"x\"]')");
  auto profiles = Ok(Db().profilesDao().all().get());
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].subscriptionInfo, (SubscriptionInfo{0, 0, 5, 0}));
  EXPECT_EQ(profiles[0].unfoldSet, (std::set<std::string>{"x", "y"}));
  EXPECT_EQ(profiles[0].autoUpdateDuration, std::chrono::seconds(1));

  // Enum names are matched with their case, so the capital S makes the row unreadable and the
  // whole read fails.
  Exec("UPDATE profiles SET overwrite_type = 'Standard'");
  EXPECT_EQ(Failed(Db().profilesDao().all().get()).Kind(), ui::ErrorKind::kFormat);
  // The first column is repaired in the same statement so that the failure below can come only
  // from selected_map, which must be a JSON object and is given an array.
  Exec("UPDATE profiles SET overwrite_type = 'standard', selected_map = '[1]'");
  EXPECT_EQ(Failed(Db().profilesDao().all().get()).Kind(), ui::ErrorKind::kFormat);
}

// Rule actions are read leniently, in contrast to the profile columns above: a text that matches
// no action becomes DOMAIN. Matching respects case, so "match" falls back to DOMAIN while "MATCH"
// is recognised, and both hyphen and underscore spellings are read.
TEST_F(SchemaTest, RuleActionsAndScenesReadOlderFormsWithoutFailing) {
  Create();
  struct Case {
    const char* stored;
    RuleAction action;
  };
  const Case cases[] = {{"DOMAIN-SUFFIX", RuleAction::DOMAIN_SUFFIX},
                        {"match", RuleAction::DOMAIN},
                        {"", RuleAction::DOMAIN},
                        {"whatever", RuleAction::DOMAIN},
                        {"MATCH", RuleAction::MATCH},
                        {"IP_CIDR6", RuleAction::IP_CIDR6}};
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    SQLite::Database raw = Raw();
    SQLite::Statement q(raw, "INSERT INTO rules (id, rule_action, rule_target) VALUES (?, ?, 'DIRECT')");
    q.bind(1, id);
    q.bind(2, c.stored);
    q.exec();
    // Each rule is linked to profile 3 with order texts a1 to a6, so the results line up with the
    // cases by index. These texts sort correctly because the numbers have one digit; a10 would
    // sort before a2.
    raw.exec("INSERT INTO profile_rule_mapping (id, profile_id, rule_id, scene, \"order\") VALUES ('3_" +
             std::to_string(id) + "', 3, " + std::to_string(id) + ", 'added', 'a" + std::to_string(id) + "')");
  }
  auto rules = Ok(Db().rulesDao().query(3, RuleScene::added).get());
  ASSERT_EQ(rules.size(), std::size(cases));
  for (size_t i = 0; i < rules.size(); ++i) EXPECT_EQ(rules[i].ruleAction, cases[i].action) << cases[i].stored;
  // Scenes are compared by their exact stored names.
  Exec("UPDATE profile_rule_mapping SET scene = 'Added'");
  EXPECT_TRUE(Ok(Db().rulesDao().query(3, RuleScene::added).get()).empty());
}

// An option that was never set must come back unset, not as false or an empty list. The first
// group leaves its options alone and the second sets some to exactly those values, so that the two
// can be told apart after storage.
TEST_F(SchemaTest, ProxyGroupOptionsKeepThreeStatesAndLists) {
  ProxyGroup unset{.id = 1, .name = "unset", .type = GroupType::URLTest};
  ProxyGroup set{.id = 2, .name = "set", .type = GroupType::Fallback};
  set.proxies = std::vector<std::string>{};
  set.use = std::vector<std::string>{"p1", "p2"};
  set.lazy = false;
  set.hidden = true;
  Batch batch;
  // The groups are built without a profile or an order. The batch call supplies both, which is why
  // the checks below expect profile 5 and the order text "a1" for the second group.
  ASSERT_TRUE(ProxyGroupsDao::setAllWithBatch(5, batch, {unset, set}));
  Ok(Db().runBatch(std::move(batch)));
  auto raw = Raw();
  SQLite::Statement q(raw, "SELECT proxies, lazy, type FROM proxy_groups WHERE id = 1");
  ASSERT_TRUE(q.executeStep());
  EXPECT_TRUE(q.getColumn(0).isNull());
  EXPECT_TRUE(q.getColumn(1).isNull());
  // The type is stored under its hyphenated name, not under the enumerator's spelling.
  EXPECT_EQ(q.getColumn(2).getString(), "url-test");
  auto groups = Ok(Db().proxyGroupsDao().query(5).get());
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].name, "unset");
  EXPECT_FALSE(groups[0].proxies);
  EXPECT_FALSE(groups[0].lazy);
  EXPECT_EQ(groups[0].profileId, 5);
  EXPECT_EQ(groups[1].proxies, std::vector<std::string>{});
  EXPECT_EQ(groups[1].use, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(groups[1].lazy, false);
  EXPECT_EQ(groups[1].hidden, true);
  EXPECT_EQ(groups[1].order, "a1");
  // An unknown stored type fails the whole query.
  raw.exec("UPDATE proxy_groups SET type = 'round-robin' WHERE id = 2");
  EXPECT_EQ(Failed(Db().proxyGroupsDao().query(5).get()).Kind(), ui::ErrorKind::kFormat);
}

// A missing column is caught in one of two places. A required one stops in the write check and
// gives an argument error that names the field; a needed one passes the check, reaches SQLite and
// returns as an I/O error with its NOT NULL message.
TEST_F(SchemaTest, TheWriteCheckNamesMissingFieldsAndSqliteRefusesMissingNeededColumns) {
  Create();
  Companion noLabel(profilesTable());
  // The needed columns are filled in as well, so the label is the one thing missing from this
  // record.
  noLabel.set("id", int64_t{1}).set("url", std::string("u")).set("auto_update_duration_millis", int64_t{0});
  noLabel.set("auto_update", SqlBool(true)).set("overwrite_type", std::string("standard"));
  noLabel.set("selected_map", std::string("{}")).set("unfold_set", std::string("[]"));
  ui::Error e = Failed(Db().put(noLabel));
  EXPECT_EQ(e.Kind(), ui::ErrorKind::kArgument);
  EXPECT_NE(e.Message().find("label"), std::string::npos) << e.Message();

  Companion noType = ToCompanion(Sample(2));
  Companion without(profilesTable());
  // Copies a complete record apart from overwrite_type, so the refusal can have no other cause.
  for (const auto& [column, value] : noType.columnMap())
    if (column->name != "overwrite_type") without.set(column->name, *value);
  ui::Error refused = Failed(Db().put(without));
  EXPECT_EQ(refused.Kind(), ui::ErrorKind::kIo);
  EXPECT_NE(refused.Message().find("NOT NULL"), std::string::npos) << refused.Message();
}

// A link's key joins the parts that are present with underscores, so rule 7 alone gives "7" and
// adding profile 3 and a scene gives "3_7_added". The rowid entry appears for the link table
// because it is flagged as having a hidden row id, and is absent from the text for scripts.
TEST_F(SchemaTest, LinkKeysAndCompanionTexts) {
  EXPECT_EQ((ProfileRuleLink{std::nullopt, 7, std::nullopt, std::nullopt}).key(), "7");
  EXPECT_EQ((ProfileRuleLink{3, 7, RuleScene::added, std::nullopt}).key(), "3_7_added");
  Companion link = ToCompanion(ProfileRuleLink{3, 7, RuleScene::added, "a0"});
  EXPECT_EQ(
      link.text(),
      "ProfileRuleLinksCompanion(id: 3_7_added, profileId: 3, ruleId: 7, scene: added, order: a0, rowid: absent)");
  Companion partial(scriptsTable());
  partial.set("label", std::string("x"));
  EXPECT_EQ(partial.text(), "ScriptsCompanion(id: absent, label: x, lastUpdateTime: absent)");
  // The finding uses the record's field name rather than the SQL name. The absent id is not
  // reported, since SQLite can assign an INTEGER key.
  EXPECT_EQ(partial.check(true), std::vector<std::string>{"lastUpdateTime is required"});
}

// Neither profile 9 nor rule 8 exists, yet the rows are accepted. SQLite checks references per
// connection and only where this is switched on, so the ON DELETE CASCADE clauses cannot be relied
// on to clear dependent rows here.
TEST_F(SchemaTest, ReferencesAreRecordedButNotEnforced) {
  Create();
  Exec("INSERT INTO profile_rule_mapping (id, profile_id, rule_id) VALUES ('9_8', 9, 8)");
  Exec("INSERT INTO proxy_groups (id, profile_id, name, type) VALUES (1, 9, 'g', 'select')");
  auto raw = Raw();
  EXPECT_EQ(ScalarInt(raw, "SELECT COUNT(*) FROM profile_rule_mapping"), 1);
  EXPECT_EQ(ScalarInt(raw, "SELECT COUNT(*) FROM proxy_groups"), 1);
}

}  // namespace
}  // namespace zelk::app::db
