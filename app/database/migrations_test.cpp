// Opening files of every older schema version, built here statement by statement as those
// versions wrote them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "app/database/database_testing.h"
#include "app/database/migrations.h"
#include "app/database/profiles_dao.h"
#include "app/database/rules_dao.h"

namespace zelk::app::db {
namespace {

using testing::DatabaseTest;

// The version-3 table without match_target; BuildColumnForm splices that column in for the files
// that already have it.
constexpr const char* kProfilesV3 =
    "CREATE TABLE \"profiles\" (\"id\" INTEGER NOT NULL, \"label\" TEXT NOT NULL, \"current_group_name\" TEXT NULL, "
    "\"url\" TEXT NOT NULL, \"last_update_date\" INTEGER NULL, \"overwrite_type\" TEXT NOT NULL, \"script_id\" "
    "INTEGER NULL, \"auto_update_duration_millis\" INTEGER NOT NULL, \"subscription_info\" TEXT NULL, "
    "\"auto_update\" INTEGER NOT NULL CHECK (\"auto_update\" IN (0, 1)), \"selected_map\" TEXT NOT NULL, "
    "\"unfold_set\" TEXT NOT NULL, \"order\" INTEGER NULL, PRIMARY KEY (\"id\"));";
constexpr const char* kScripts =
    "CREATE TABLE \"scripts\" (\"id\" INTEGER NOT NULL, \"label\" TEXT NOT NULL, \"last_update_time\" INTEGER NOT "
    "NULL, PRIMARY KEY (\"id\"));";
// Version 1 keeps a whole rule as one comma-separated line in value, which the upgrade has to
// split into columns.
constexpr const char* kRulesV1 =
    "CREATE TABLE \"rules\" (\"id\" INTEGER NOT NULL, \"value\" TEXT NOT NULL, PRIMARY KEY (\"id\"));";
// The id is text such as '7_1_added', made from profile, rule and scene, while a global link has
// just the rule's number. No foreign key ties rule_id to rules, so deleting a rule does not remove
// its links by itself.
constexpr const char* kLinks =
    "CREATE TABLE \"profile_rule_mapping\" (\"id\" TEXT NOT NULL, \"profile_id\" INTEGER NULL, \"rule_id\" INTEGER "
    "NOT NULL, \"scene\" TEXT NULL, \"order\" TEXT NULL, PRIMARY KEY (\"id\"));";

// Each test writes an old file through a raw connection, lets the database open it through a DAO
// call, and then looks at the result through the DAOs or another raw connection.
class MigrationsTest : public DatabaseTest {
 protected:
  void Build(int version, std::initializer_list<std::string> statements) {
    auto raw = Raw();
    for (const auto& s : statements) raw.exec(s);
    raw.exec("PRAGMA user_version = " + std::to_string(version));
  }
  // The file as a version-2 or version-3 installation left it.
  void BuildColumnForm(int version, bool withMatchTarget) {
    std::string profiles = kProfilesV3;
    // The column goes in directly before auto_update_duration_millis. The trailing comma in the
    // inserted text keeps the column list valid.
    if (withMatchTarget)
      profiles.insert(profiles.find("\"auto_update_duration_millis\""), "\"match_target\" TEXT NULL, ");
    Build(version, {profiles, kScripts, rulesTable().createSql(), kLinks, proxyGroupsTable().createSql(),
                    iconRecordsTable().createSql()});
  }
  int64_t Version() {
    auto raw = Raw();
    return ScalarInt(raw, "PRAGMA user_version");
  }
  std::vector<std::string> Columns(const std::string& table) {
    auto raw = Raw();
    // table_info gives one row per column and no rows for a table that does not exist, so a
    // missing table shows up as an empty list.
    SQLite::Statement q(raw, "PRAGMA table_info(" + table + ")");
    std::vector<std::string> names;
    while (q.executeStep()) names.push_back(q.getColumn("name").getString());
    return names;
  }
  bool HasIndex(const std::string& name) {
    auto raw = Raw();
    return ScalarInt(raw, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '" + name + "'") == 1;
  }
  static bool Contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
};

// The file holds subscription URLs with their tokens: a new one, and one an earlier version
// left 0644, are the user's alone once opened, journals included.
TEST_F(MigrationsTest, TheFileIsReadableByTheUserAlone) {
  for (bool existing : {false, true}) {
    // The second pass must not inherit the file of the first one, which already has the narrow
    // mode.
    std::filesystem::remove(path_);
    if (existing) {
      BuildColumnForm(3, true);
      // The mode is set explicitly so that the starting point does not depend on the umask of the
      // test run.
      std::filesystem::permissions(path_, std::filesystem::perms(0644));
    }
    {
      auto opened = OpenDatabase(path_, false);
      ASSERT_TRUE(opened) << opened.error().Message();
      // The -wal file appears only once something is written in WAL mode, hence the probe table.
      // SQLite normally removes it when the last connection closes, so both modes are checked
      // while opened is still alive.
      opened->db->exec("PRAGMA journal_mode = WAL");
      opened->db->exec("CREATE TABLE IF NOT EXISTS probe (x INTEGER)");
      struct stat st {};
      ASSERT_EQ(::stat(path_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << (existing ? "earlier file" : "new file");
      ASSERT_EQ(::stat((path_ + "-wal").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << "the journal";
    }
  }
}

TEST_F(MigrationsTest, VersionOneRuleLinesBecomeColumnsAndBrokenRulesGoWithTheirLinks) {
  // Rules 1 and 2 are complete. Rule 3 has a content but no target and rule 4 is a single word, so
  // both must go together with links '3' and '4'. The link '7_2_bogus' has a scene that does not
  // exist and must go although its rule stays.
  Build(1,
        {kProfilesV3, kScripts, kRulesV1, kLinks,
         "INSERT INTO rules VALUES (1, 'DOMAIN-SUFFIX,google.com,Proxy'), (2, 'IP-CIDR,10.0.0.0/8,DIRECT,no-resolve'), "
         "(3, 'DOMAIN-SUFFIX,only-content'), (4, 'garbage')",
         "INSERT INTO profile_rule_mapping VALUES ('1', NULL, 1, NULL, 'a5'), ('2', NULL, 2, NULL, 'a1'), "
         "('3', NULL, 3, NULL, 'a0'), ('4', NULL, 4, NULL, 'a2'), ('7_1_added', 7, 1, 'added', 'b0'), "
         "('7_2_bogus', 7, 2, 'bogus', 'a0')"});
  // Awaiting this result also means the upgrade is over, so the raw checks further down see the
  // finished file.
  auto global = Ok(Db().rulesDao().query().get());
  ASSERT_EQ(global.size(), 2u);
  std::map<int64_t, Rule> byId;
  // Keyed by id, because this test does not fix the order of the two global rules.
  for (const auto& r : global) byId[r.id] = r;
  ASSERT_TRUE(byId.contains(1) && byId.contains(2));
  EXPECT_EQ(byId[1].ruleAction, RuleAction::DOMAIN_SUFFIX);
  EXPECT_EQ(byId[1].content, "google.com");
  EXPECT_EQ(byId[1].ruleTarget, "Proxy");
  EXPECT_EQ(byId[2].ruleAction, RuleAction::IP_CIDR);
  EXPECT_TRUE(byId[2].noResolve);

  EXPECT_EQ(Version(), 4);
  EXPECT_FALSE(Contains(Columns("rules"), "value"));
  EXPECT_TRUE(Contains(Columns("profiles"), "match_target"));
  EXPECT_TRUE(HasIndex("idx_rule_target"));
  EXPECT_FALSE(HasIndex("idx_profile_scene_order"));
  auto raw = Raw();
  EXPECT_EQ(ScalarInt(raw, "SELECT COUNT(*) FROM rules"), 2);
  EXPECT_EQ(ScalarInt(raw, "SELECT COUNT(*) FROM profile_rule_mapping WHERE rule_id IN (3, 4)"), 0);
  EXPECT_EQ(ScalarInt(raw, "SELECT COUNT(*) FROM profile_rule_mapping WHERE scene = 'bogus'"), 0);
  // Build created no proxy_groups table, so the count of 0 also shows that the upgrade added it;
  // on a missing table the statement would fail.
  EXPECT_EQ(ScalarInt(raw, "SELECT COUNT(*) FROM proxy_groups"), 0);
  // Every link has a key of the fresh run ("a0" upwards): none keeps "b0".
  EXPECT_EQ(ScalarInt(raw, "SELECT COUNT(*) FROM profile_rule_mapping WHERE \"order\" = 'b0'"), 0);
  // Rule 1 is linked twice, globally and as added to profile 7. The added link sorts ahead of the
  // global ones, so rule 1 comes first whatever keys the links received.
  auto added = Ok(Db().rulesDao().queryAddedRules(7).get());
  ASSERT_FALSE(added.empty());
  EXPECT_EQ(added[0].id, 1);
}

TEST_F(MigrationsTest, VersionTwoRulesAreNormalisedAndTheProfilesGainTheMatchTarget) {
  BuildColumnForm(2, /*withMatchTarget=*/false);
  {
    auto raw = Raw();
    // Rule 1 is already split and only needs its action renamed. Rules 2 and 3 still have the
    // whole line in rule_action, once with NULL and once with empty text in the other columns. The
    // comma inside (NETWORK,tcp) belongs to the content of rule 3, so cutting at every comma would
    // break it.
    raw.exec(
        "INSERT INTO rules (id, rule_action, content, rule_target, sub_rule) VALUES "
        "(1, 'DOMAIN-SUFFIX', 'a.com', 'DIRECT', NULL), (2, 'DOMAIN-KEYWORD,ads,REJECT', NULL, NULL, NULL), "
        "(3, 'SUB-RULE,(NETWORK,tcp),sub1', '', '', ''), (4, 'DOMAIN', NULL, 'DIRECT', NULL)");
    raw.exec(
        "INSERT INTO profile_rule_mapping VALUES ('1', NULL, 1, NULL, 'a0'), ('2', NULL, 2, NULL, 'a1'), "
        "('3', NULL, 3, NULL, 'a2'), ('4', NULL, 4, NULL, 'a3')");
    raw.exec(
        "INSERT INTO profiles (id, label, url, overwrite_type, auto_update_duration_millis, auto_update, "
        "selected_map, unfold_set) VALUES (1, 'old', '', 'script', 0, 0, '{}', '[]')");
  }
  auto profiles = Ok(Db().profilesDao().all().get());
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].overwriteType, OverwriteType::script);
  // A row that existed before the column was added holds NULL there, which reads as no match
  // target.
  EXPECT_FALSE(profiles[0].matchTarget);
  EXPECT_EQ(Version(), 4);

  auto raw = Raw();
  SQLite::Statement q(raw, "SELECT id, rule_action, content, rule_target, sub_rule FROM rules ORDER BY id");
  std::vector<std::string> rows;
  // NULL is spelled out so that it differs from empty text: rule 3 started with '' as its target
  // and must end with a real NULL.
  auto text = [&](int i) { return q.getColumn(i).isNull() ? std::string("NULL") : q.getColumn(i).getString(); };
  while (q.executeStep()) rows.push_back(text(0) + "|" + text(1) + "|" + text(2) + "|" + text(3) + "|" + text(4));
  // Rule 4 has no content: not injectable, deleted.
  EXPECT_EQ(rows, (std::vector<std::string>{"1|DOMAIN_SUFFIX|a.com|DIRECT|NULL", "2|DOMAIN_KEYWORD|ads|REJECT|NULL",
                                            "3|SUB_RULE|(NETWORK,tcp)|NULL|sub1"}));
  // The finished repair is recorded in the preferences, not in the database file.
  EXPECT_EQ(prefs_->getBool(kLegacyRuleSanitizedKey), true);
}

TEST_F(MigrationsTest, VersionThreeWithTheMatchTargetAlreadyThereOpens) {
  // SQLite refuses to add a second column of the same name, so the step has to notice that
  // match_target is there.
  BuildColumnForm(3, /*withMatchTarget=*/true);
  EXPECT_TRUE(Ok(Db().profilesDao().all().get()).empty());
  EXPECT_EQ(Version(), 4);
}

TEST_F(MigrationsTest, VersionThreeGainsTheMatchTargetAndKeepsItsLinkOrders) {
  BuildColumnForm(3, /*withMatchTarget=*/false);
  {
    auto raw = Raw();
    raw.exec(
        "INSERT INTO rules (id, rule_action, content, rule_target) VALUES (1, 'DOMAIN', 'a', 'DIRECT'), "
        "(2, 'DOMAIN', 'b', 'DIRECT')");
    // 'Zz' sorts before 'a0' because capitals come first in byte order. It is also no key of a
    // fresh run, so finding it again proves that the links were not renumbered.
    raw.exec("INSERT INTO profile_rule_mapping VALUES ('1', NULL, 1, NULL, 'Zz'), ('2', NULL, 2, NULL, 'a0')");
  }
  auto rules = Ok(Db().rulesDao().query().get());
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].order, "Zz");
  EXPECT_TRUE(Contains(Columns("profiles"), "match_target"));
}

TEST_F(MigrationsTest, ANewerFileOpensWithoutUpgradeStepsAndIsMarkedAsVersionFour) {
  {
    auto raw = Raw();
    // A version above 4 gets no upgrade steps, so the file needs the complete schema from the
    // start.
    for (const auto& s : allSchemaEntities()) raw.exec(s);
    raw.exec("PRAGMA user_version = 7");
  }
  EXPECT_TRUE(Ok(Db().rulesDao().query().get()).empty());
  // The stored version goes down, from 7 to 4.
  EXPECT_EQ(Version(), 4);
}

TEST_F(MigrationsTest, AFailedUpgradeLeavesTheVersionAndFailsEveryStatementOfTheRun) {
  // A version-3 file without its profiles table: adding the column cannot succeed.
  Build(3, {kScripts, rulesTable().createSql(), kLinks});
  EXPECT_EQ(Failed(Db().profilesDao().all().get()).Kind(), ui::ErrorKind::kIo);
  // The failed opening is not limited to the first caller: a statement on another table of the
  // same run gets the error too.
  EXPECT_EQ(Failed(Db().rulesDao().query().get()).Kind(), ui::ErrorKind::kIo);
  EXPECT_EQ(Version(), 3);
  // Since the version is still 3, the next start tries the same step again and fails in the same
  // way.
  Restart();
  EXPECT_EQ(Failed(Db().rulesDao().query().get()).Kind(), ui::ErrorKind::kIo);
  EXPECT_EQ(Version(), 3);
}

TEST_F(MigrationsTest, TheLegacyRepairRunsOncePerInstallation) {
  // Opening a brand-new file already counts as the one repair of this installation.
  Ok(Db().profilesDao().all().get());
  Restart();
  {
    auto raw = Raw();
    // The repair would rename this action and drop the rule for its missing target, so the row
    // reveals whether it ran a second time.
    raw.exec("INSERT INTO rules (id, rule_action, rule_target) VALUES (1, 'DOMAIN-SUFFIX', NULL)");
  }
  Ok(Db().profilesDao().all().get());
  auto raw = Raw();
  // Not repaired again: the keyword form stays and the rule without a target is kept.
  EXPECT_EQ(ScalarInt(raw, "SELECT COUNT(*) FROM rules WHERE rule_action = 'DOMAIN-SUFFIX'"), 1);
}

TEST_F(MigrationsTest, ProfilesAndPreferencesSurviveARestart) {
  Profile p;
  p.id = 42;
  p.label = "Home";
  p.url = "https://example.com/sub";
  // Stored as milliseconds, here 1800000, and compared as a duration after reading.
  p.autoUpdateDuration = std::chrono::minutes(30);
  p.selectedMap = {{"GLOBAL", "DIRECT"}};
  Ok(Db().profilesDao().setAll({p}));
  // The write is awaited so that it has finished before the restart.
  ASSERT_TRUE(ui::testing::Wait(prefs_->setBool("kept", true)).value_or(false));
  Restart();
  // A new object reads the file again, so the values checked below come from disk and not from the
  // memory of the old one.
  prefs_ = std::make_unique<Preferences>(dir_ + "/shared_preferences.json");
  auto profiles = Ok(Db().profilesDao().all().get());
  ASSERT_EQ(profiles.size(), 1u);
  // setAll stores the position in the list as the order, so the only profile comes back with 0
  // where p had none.
  p.order = 0;
  EXPECT_EQ(profiles[0], p);
  EXPECT_EQ(prefs_->getBool("kept"), true);
  EXPECT_EQ(prefs_->getBool(kLegacyRuleSanitizedKey), true);
}

TEST_F(MigrationsTest, StatementsRunOnOneThreadThatIsNotTheMainLoop) {
  // The lambda runs where the statements run, so it returns the id of the database thread.
  auto id = [](SQLite::Database&) { return std::this_thread::get_id(); };
  auto first = Ok(Db().run<std::thread::id>(id));
  auto second = Ok(Db().run<std::thread::id>(id));
  EXPECT_NE(first, std::this_thread::get_id());
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace zelk::app::db
