/*
 * Runs the version check and the conversion end to end against a scratch folder. MigrationTest
 * writes a preferences file as an earlier run would have left it, Migrate sends it through a new
 * Migration with the real RestoreAndSaveCallback, and RecordingDatabase keeps the lists it is
 * given. The tests then look at the returned settings, the recorded lists and the files on disk.
 * The last test checks the search for an old profile document by itself.
 */
#include "app/migration/migration.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/migration/old_to_now.h"
#include "app/profile/profile_paths.h"

namespace zelk::app {
namespace {

namespace fs = std::filesystem;
using ui::Json;
using ui::testing::RunSync;

// A missing file reads as empty text, so comparing with non-empty content also proves that the
// file is there.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The local database's restore, as the migration hands it over.
class RecordingDatabase : public MigrationDatabase {
 public:
  ui::Task<ui::Result<void>> restore(std::vector<Profile> profiles, std::vector<Script> scripts,
                                     std::vector<Rule> rules, std::vector<ProfileRuleLink> links,
                                     std::vector<ProxyGroup> groups) override {
    ++calls;
    this->profiles = std::move(profiles);
    this->scripts = std::move(scripts);
    this->rules = std::move(rules);
    this->links = std::move(links);
    this->groups = std::move(groups);
    co_return ui::Result<void>{};
  }
  int calls = 0;
  std::vector<Profile> profiles;
  std::vector<Script> scripts;
  std::vector<Rule> rules;
  std::vector<ProfileRuleLink> links;
  std::vector<ProxyGroup> groups;
};

// A settings document of the older layout: text ids everywhere, scripts inline, rules global
// and added per profile, profile documents named by the old ids.
Json OldLayout() {
  // One rule object goes into two profiles below, so the conversion has to recognise it by its id
  // and keep it once.
  Json rule = {
      {"id", "r-shared"}, {"ruleAction", "DOMAIN_SUFFIX"}, {"content", "example.com"}, {"ruleTarget", "MATCH"}};
  auto profile = [](const char* id, const char* label) {
    return Json{{"id", id}, {"label", label}, {"url", ""}, {"autoUpdateDuration", 86400000000}};
  };
  Json a = profile("p-text", "Text id");
  // Besides the shared rule this profile disables two ids: r-global exists in the global list,
  // r-nowhere in none.
  a["overwrite"] = {
      {"type", "standard"},
      {"standardOverwrite", {{"addedRules", Json::array({rule})}, {"disabledRuleIds", {"r-global", "r-nowhere"}}}}};
  // An id of digits that is still text, and a script profile that also has added rules, so both
  // the script and the rule link must survive.
  Json b = profile("1700000000001", "Numbered");
  b["overwrite"] = {{"type", "script"},
                    {"standardOverwrite", {{"addedRules", Json::array({rule})}}},
                    {"scriptOverwrite", {{"scriptId", "s-1"}}}};
  Json c = profile("999999", "Subscription");
  // Neither its document nor its script exists, so the result must have no file and no script id.
  Json d = profile("p-nodoc", "No document");
  d["overwrite"] = {{"type", "script"}, {"scriptOverwrite", {{"scriptId", "s-unknown"}}}};
  // Access control sits at the top level here and is expected inside the VPN settings afterwards;
  // s-half has no content and must be left out.
  return Json{
      {"appSetting", {{"locale", "en"}, {"autoRun", true}}},
      {"proxiesStyle", {{"type", "list"}}},
      {"isAccessControl", true},
      {"accessControl", {{"mode", "acceptSelected"}}},
      {"vpnProps", {{"enable", true}}},
      {"scriptProps",
       {{"scripts",
         {{{"id", "s-1"}, {"label", "Mine"}, {"content", "function main(c) { return c; }"}},
          {{"id", "s-half"}, {"label", "No content"}}}}}},
      {"rules",
       Json::array({{{"id", "r-global"}, {"ruleAction", "DOMAIN"}, {"content", "a.test"}, {"ruleTarget", "DIRECT"}}})},
      {"profiles", Json::array({a, b, c, d})},
      {"currentProfileId", "1700000000001"},
  };
}

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = ::testing::TempDir() + "/migration_" + std::to_string(::getpid());
    // A run that was stopped may have left this folder behind, so it is cleared first.
    fs::remove_all(home_);
    fs::create_directories(home_ + "/profiles");
  }
  void TearDown() override { fs::remove_all(home_); }

  // shared_preferences.json as an older version left it.
  void WritePreferences(const Json& members) {
    Json file = Json::object();
    // The file keeps each key behind the "zelkapp." prefix, which FileMembers does not strip;
    // config and vorta_config are themselves JSON dumped to a string.
    for (auto& [k, v] : members.items()) file["zelkapp." + k] = v;
    std::ofstream(PrefsPath()) << file.dump();
  }
  std::string PrefsPath() const { return home_ + "/shared_preferences.json"; }
  Json FileMembers() const { return Json::parse(Slurp(PrefsPath())); }

  ui::Result<Config> Migrate(Preferences& prefs, RecordingDatabase& db) {
    // A new Migration for each call, while the caller keeps the Preferences: a second Migrate on
    // them acts as the next start.
    Migration m(prefs, home_);
    auto r = RunSync(m.migrationIfNeeded(prefs.getConfigMap(), RestoreAndSaveCallback(db, prefs)));
    EXPECT_TRUE(r.has_value()) << "the migration did not finish";
    // An unfinished task becomes an ordinary failure, so the callers' ASSERT stops the test
    // without reading an empty result.
    return r ? std::move(*r) : ui::Fail(ui::Error::State("unfinished"));
  }

  std::string home_;
};

TEST_F(MigrationTest, AFreshStoreCallsBackWithNothingAndBecomesVersionOne) {
  Preferences prefs(PrefsPath());
  RecordingDatabase db;
  // No file means no settings and version 0: the conversion is skipped and the callback gets empty
  // data, yet the restore is still called once.
  auto config = Migrate(prefs, db);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(*config, Config{});
  EXPECT_EQ(db.calls, 1);
  EXPECT_TRUE(db.profiles.empty() && db.scripts.empty() && db.rules.empty() && db.links.empty());
  EXPECT_EQ(FileMembers()["zelkapp.version"], 1);
}

TEST_F(MigrationTest, TheOldLayoutIsConvertedIntoTheCurrentOne) {
  // Documents of the old profiles: by text id, by number, the subscription's older name.
  std::ofstream(home_ + "/profiles/p-text.yaml") << "text-doc";
  std::ofstream(profileDiskPath(home_ + "/profiles", 1700000000001)) << "numbered-doc";
  std::ofstream(legacySubscriptionProfileDiskPath(home_ + "/profiles")) << "subscription-doc";
  // Without a version member the store counts as version 0, which is what starts the conversion
  // and takes in vorta_config.
  WritePreferences({{"config", OldLayout().dump()}, {"vorta_config", Json{{"mixed-port", 7999}}.dump()}});

  Preferences prefs(PrefsPath());
  RecordingDatabase db;
  auto config = Migrate(prefs, db);
  ASSERT_TRUE(config) << config.error().Text();

  ASSERT_EQ(db.profiles.size(), 4u);
  const Profile &text = db.profiles[0], &numbered = db.profiles[1], &sub = db.profiles[2], &nodoc = db.profiles[3];
  EXPECT_EQ(text.label, "Text id");
  EXPECT_EQ(numbered.overwriteType, OverwriteType::script);
  EXPECT_EQ(nodoc.scriptId, std::nullopt);
  std::set<int64_t> ids;
  for (const auto& p : db.profiles) ids.insert(p.id);
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_FALSE(ids.contains(999999));  // every old id gets a new one
  // Documents copied under the new names; none made up for the profile without one.
  const std::string profiles = home_ + "/profiles";
  // Three kinds of source, one kind of target: each copy is found under the profile's new numeric
  // id.
  EXPECT_EQ(Slurp(profileDiskPath(profiles, text.id)), "text-doc");
  EXPECT_EQ(Slurp(profileDiskPath(profiles, numbered.id)), "numbered-doc");
  EXPECT_EQ(Slurp(profileDiskPath(profiles, sub.id)), "subscription-doc");
  EXPECT_FALSE(fs::exists(profileDiskPath(profiles, nodoc.id)));
  EXPECT_TRUE(fs::exists(profiles + "/p-text.yaml"));  // the old one stays for the clean-up

  // The script moved into its file; the incomplete entry is skipped.
  ASSERT_EQ(db.scripts.size(), 1u);
  EXPECT_EQ(db.scripts[0].label, "Mine");
  EXPECT_GT(db.scripts[0].lastUpdateTime, 0);
  EXPECT_EQ(Slurp(db.scripts[0].path(home_)), "function main(c) { return c; }");
  // The old text id s-1 is rewritten to the script's new number.
  EXPECT_EQ(numbered.scriptId, db.scripts[0].id);

  // The global rule, and the added rule two profiles share: one rule, two links; the disabled
  // id no rule carries gives no link.
  ASSERT_EQ(db.rules.size(), 2u);
  const int64_t global = db.rules[0].id, shared = db.rules[1].id;
  EXPECT_EQ(db.rules[0].content, "a.test");
  EXPECT_EQ(db.rules[1].ruleAction, RuleAction::DOMAIN_SUFFIX);
  std::vector<std::string> keys;
  for (const auto& l : db.links) keys.push_back(l.key());
  auto key = [](std::optional<int64_t> p, int64_t r, std::optional<RuleScene> scene) {
    return ProfileRuleLink{p, r, scene, std::nullopt}.key();
  };
  // The order counts as well: the global link without a profile first, then profile by profile,
  // added before disabled. The script profile still gets its link.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      key(std::nullopt, global, std::nullopt), key(text.id, shared, RuleScene::added),
                      key(text.id, global, RuleScene::disabled), key(numbered.id, shared, RuleScene::added)}));
  EXPECT_TRUE(db.groups.empty());

  // The settings of the current layout, with the kernel settings kept apart before.
  EXPECT_EQ(config->currentProfileId, numbered.id);
  EXPECT_EQ(config->appSettingProps.locale, "en");
  EXPECT_TRUE(config->appSettingProps.autoRun);
  EXPECT_EQ(config->proxiesStyleProps.type, ProxiesType::list);
  EXPECT_TRUE(config->vpnProps.accessControlProps.enable);
  EXPECT_EQ(config->vpnProps.accessControlProps.mode, AccessControlMode::acceptSelected);
  // This port came from vorta_config, not from the document, and once the callback has succeeded
  // that separate preference is gone.
  EXPECT_EQ(config->patchVortaConfig.mixedPort, 7999);
  Json stored = FileMembers();
  EXPECT_EQ(stored["zelkapp.version"], 1);
  EXPECT_FALSE(stored.contains("zelkapp.vorta_config"));
  auto storedConfig = prefs.getConfigMap();
  ASSERT_TRUE(storedConfig);
  EXPECT_EQ(Config::realFromJson(&*storedConfig).value(), *config);

  // The next start takes the fast path.
  RecordingDatabase again;
  // The stored version is now 1, so the callback is not reached and the second database stays
  // untouched.
  auto next = Migrate(prefs, again);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, *config);
  EXPECT_EQ(again.calls, 0);
}

TEST_F(MigrationTest, VersionOneSettingsAreReadAsTheyAre) {
  Config saved;
  saved.overrideDns = true;
  WritePreferences({{"version", 1}, {"config", saved.toJson().dump()}});
  Preferences prefs(PrefsPath());
  RecordingDatabase db;
  auto config = Migrate(prefs, db);
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, saved);
  EXPECT_EQ(db.calls, 0);
}

// The old document does not read as current settings (its profile id is text); its
// "proxiesStyle" marks it as the old layout, which is converted.
TEST_F(MigrationTest, UnreadableVersionOneSettingsOfTheOldLayoutAreConverted) {
  // The version says 1 although the document is old; the conversion has to start from the marker
  // alone.
  WritePreferences({{"version", 1}, {"config", OldLayout().dump()}});
  Preferences prefs(PrefsPath());
  RecordingDatabase db;
  auto config = Migrate(prefs, db);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(db.calls, 1);
  EXPECT_EQ(db.profiles.size(), 4u);
  EXPECT_EQ(config->proxiesStyleProps.type, ProxiesType::list);
  EXPECT_EQ(FileMembers()["zelkapp.version"], 1);
}

TEST_F(MigrationTest, UnreadableVersionOneSettingsWithoutTheMarkerStartFromDefaults) {
  // A number where an object belongs makes the settings unreadable, and without proxiesStyle
  // nothing marks an older layout; email shows that unrelated preferences go too.
  WritePreferences({{"version", 1}, {"config", Json{{"networkProps", 5}}.dump()}, {"email", "kept?"}});
  Preferences prefs(PrefsPath());
  RecordingDatabase db;
  auto config = Migrate(prefs, db);
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, Config{});
  EXPECT_EQ(db.calls, 0);
  EXPECT_EQ(FileMembers(), Json::object());  // every preference cleared, no version written
}

TEST_F(MigrationTest, ANewerVersionStopsTheStart) {
  // The settings themselves are current, so the version alone is what stops this start.
  WritePreferences({{"version", 2}, {"config", Config{}.toJson().dump()}});
  Preferences prefs(PrefsPath());
  RecordingDatabase db;
  auto config = Migrate(prefs, db);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().Message(), "Local data version 2 is newer than 1.");
  EXPECT_EQ(db.calls, 0);
}

// A failed conversion writes no version and keeps the kernel settings kept apart, so the next
// start tries again with everything.
TEST_F(MigrationTest, AFailedConversionLeavesEverythingForTheNextStart) {
  Json old = OldLayout();
  // A number where the conversion expects text makes it fail after vorta_config was taken into the
  // document in memory, the moment at which the stored copy matters.
  old["rules"][0]["id"] = 17;
  const std::string vorta = Json{{"mixed-port", 7999}}.dump();
  WritePreferences({{"config", old.dump()}, {"vorta_config", vorta}});
  Preferences prefs(PrefsPath());
  RecordingDatabase db;
  auto config = Migrate(prefs, db);
  ASSERT_FALSE(config);
  EXPECT_NE(config.error().Message().find("rule without a text id"), std::string::npos) << config.error().Message();
  EXPECT_EQ(db.calls, 0);
  Json stored = FileMembers();
  EXPECT_FALSE(stored.contains("zelkapp.version"));
  EXPECT_EQ(stored["zelkapp.vorta_config"], vorta);
}

TEST(MigrationProfileSource, FindsTheOldDocumentByItsKindOfId) {
  const std::string dir = ::testing::TempDir() + "/migration_src_" + std::to_string(::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  EXPECT_EQ(_resolveMigrationProfileSource(dir, "abc"), std::nullopt);
  std::ofstream(dir + "/abc.yaml") << "x";
  EXPECT_EQ(_resolveMigrationProfileSource(dir, "abc"), dir + "/abc.yaml");
  // abc.yaml is there but belongs to another id and must not be picked.
  EXPECT_EQ(_resolveMigrationProfileSource(dir, "999999"), std::nullopt);
  std::ofstream(profileDiskPath(dir, 999999)) << "current";
  EXPECT_EQ(_resolveMigrationProfileSource(dir, "999999"), profileDiskPath(dir, 999999));
  std::ofstream(legacySubscriptionProfileDiskPath(dir)) << "legacy";
  // For this id the older name wins when both files are there; above, with only the current name,
  // that one was taken.
  EXPECT_EQ(_resolveMigrationProfileSource(dir, "999999"), legacySubscriptionProfileDiskPath(dir));
  std::ofstream(profileDiskPath(dir, 12)) << "12";
  EXPECT_EQ(_resolveMigrationProfileSource(dir, "12"), profileDiskPath(dir, 12));
  // The legacy file is still there, but it must not be offered for 13.
  EXPECT_EQ(_resolveMigrationProfileSource(dir, "13"), std::nullopt);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zelk::app
