// The setup state of a profile over a real database: what it reads by overwrite type, what it
// follows and what it reads once, and how the current one and a ready one are reached.
#include <gtest/gtest.h>

#include "app/database/companion.h"
#include "app/database/database_testing.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"
#include "app/providers/setup_state.h"

namespace zelk::app {
namespace {

using ui::testing::RunLoopUntil;

// All profiles built here share this id, so a later SetProfiles call changes the same profile
// instead of adding a second one.
constexpr int64_t kProfile = 7;

// Rules differ only in id and content. StoreRule links a rule by its id, so each rule of one test
// needs an id of its own.
Rule SetupRule(int64_t id, std::string content) {
  Rule r;
  r.id = id;
  r.ruleAction = RuleAction::DOMAIN_SUFFIX;
  r.content = std::move(content);
  r.ruleTarget = "DIRECT";
  return r;
}

// The match target is set for every overwrite type, so a test can tell which types pass it on:
// standard gives "Proxy", custom gives none. A script profile may be built without a script id.
Profile SetupProfile(OverwriteType type, std::optional<int64_t> scriptId = std::nullopt) {
  Profile p;
  p.id = kProfile;
  p.label = "work";
  p.overwriteType = type;
  p.scriptId = scriptId;
  p.lastUpdateDate = 1700000000000;
  p.matchTarget = "Proxy";
  return p;
}

class SetupStateTest : public db::testing::DatabaseTest {
 protected:
  // The base set-up runs first because the container is handed the address of Db().
  void SetUp() override {
    DatabaseTest::SetUp();
    // The profile list is set by the tests; the rules, groups and scripts come from the file.
    store_ = std::make_unique<ui::store::Container>(
        std::vector<ui::store::Override>{ui::store::OverrideWithValue(databaseProvider, &Db()),
                                         ui::store::OverrideWithValue(profilesProvider, std::vector<Profile>{})});
  }
  // The container goes before the base tears down, since its providers hold a pointer to the
  // database and may still have reads in flight.
  void TearDown() override {
    store_.reset();
    DatabaseTest::TearDown();
  }
  // Replaces the whole list, so passing one profile drops whatever was there before.
  void SetProfiles(std::vector<Profile> profiles) { store_->notifier(profilesProvider).setValue(std::move(profiles)); }
  // Writes two rows: the rule, and the link that ties its id to a profile, a scene and an order
  // key. The scene decides where the rule turns up: added ones in addedRules of a standard
  // profile, custom ones in rules of a custom profile.
  void StoreRule(const Rule& rule, std::optional<int64_t> profileId, RuleScene scene, std::string order) {
    Ok(Db().put(db::ToCompanion(rule)));
    Ok(Db().put(db::ToCompanion(ProfileRuleLink{profileId, rule.id, scene, std::move(order)})));
  }
  // The value once no computation is running.
  const AsyncValue<SetupState>& Settled(std::optional<int64_t> id) {
    // The reads finish on the loop, so it has to run while waiting. A failed computation also ends
    // the loading, which is why callers still check hasData.
    EXPECT_TRUE(RunLoopUntil([&] { return !store_->read(setupStateProvider(id)).loading; }, std::chrono::seconds(10)));
    return store_->read(setupStateProvider(id));
  }

  std::unique_ptr<ui::store::Container> store_;
};

TEST_F(SetupStateTest, WithoutAProfileIdTheStateIsReadyAndEmpty) {
  auto keep = store_->listen(setupStateProvider(std::nullopt), [](const auto*, const auto&) {});
  const auto& v = store_->read(setupStateProvider(std::nullopt));
  // The loop has not run since the listen, so a state that needed a database read would still be
  // loading here.
  ASSERT_TRUE(v.hasData());
  EXPECT_EQ(v.data->profileId, std::nullopt);
  EXPECT_TRUE(v.data->rules.empty() && v.data->proxyGroups.empty() && v.data->addedRules.empty());
  EXPECT_EQ(v.data->script, std::nullopt);
  EXPECT_EQ(v.data->overwriteType, OverwriteType::standard);
  EXPECT_EQ(v.data->matchTarget, std::nullopt);
}

TEST_F(SetupStateTest, StandardFollowsTheAddedRulesAndIgnoresSelections) {
  SetProfiles({SetupProfile(OverwriteType::standard)});
  StoreRule(SetupRule(1, "a.test"), kProfile, RuleScene::added, "a0");
  auto keep = store_->listen(setupStateProvider(kProfile), [](const auto*, const auto&) {});
  const auto& first = Settled(kProfile);
  ASSERT_TRUE(first.hasData());
  EXPECT_EQ(first.data->addedRules.size(), 1u);
  EXPECT_EQ(first.data->matchTarget, "Proxy");
  EXPECT_EQ(first.data->profileLastUpdateDate, 1700000000000);

  // Counting starts after the first state has settled, so the steps of the initial load are not
  // included.
  int changes = 0;
  auto sub = store_->listen(setupStateProvider(kProfile), [&](const auto*, const auto&) { ++changes; });
  // Type, last update and match target stay as they were; only the selections and the label
  // differ, and neither may reach the listeners.
  Profile selected = SetupProfile(OverwriteType::standard);
  selected.selectedMap = {{"Proxy", "hk"}};
  selected.label = "renamed";
  SetProfiles({selected});
  EXPECT_EQ(changes, 0);

  // Only the database is written here and no provider is touched, so the list can grow from one
  // rule to two only because the added rules are followed.
  StoreRule(SetupRule(2, "b.test"), kProfile, RuleScene::added, "a1");
  ASSERT_TRUE(RunLoopUntil([&] {
    const auto& v = store_->read(setupStateProvider(kProfile));
    return v.hasData() && v.data->addedRules.size() == 2;
  }));
}

TEST_F(SetupStateTest, CustomRulesAndGroupsAreReadOncePerComputation) {
  SetProfiles({SetupProfile(OverwriteType::custom)});
  StoreRule(SetupRule(1, "custom.test"), kProfile, RuleScene::custom, "a0");
  // Same profile and same order key as the custom rule, but another scene: it must show up neither
  // in rules nor in addedRules of a custom profile.
  StoreRule(SetupRule(2, "added.test"), kProfile, RuleScene::added, "a0");
  ProxyGroup group;
  group.id = 5;
  group.name = "Mine";
  Ok(Db().put(db::ToCompanion(group, kProfile, "a0")));
  auto keep = store_->listen(setupStateProvider(kProfile), [](const auto*, const auto&) {});
  // The rows come from asynchronous reads, so the first value is loading until the loop runs.
  EXPECT_TRUE(store_->read(setupStateProvider(kProfile)).loading);
  const auto& v = Settled(kProfile);
  ASSERT_TRUE(v.hasData());
  ASSERT_EQ(v.data->rules.size(), 1u);
  EXPECT_EQ(v.data->rules[0].content, "custom.test");
  ASSERT_EQ(v.data->proxyGroups.size(), 1u);
  EXPECT_EQ(v.data->proxyGroups[0].name, "Mine");
  EXPECT_TRUE(v.data->addedRules.empty());
  EXPECT_EQ(v.data->matchTarget, std::nullopt);

  // A stored change alone is not followed; the next computation (here: the DNS override) reads it.
  StoreRule(SetupRule(3, "later.test"), kProfile, RuleScene::custom, "a1");
  // Gives a followed change time to arrive; without this wait the check below would pass even if
  // the rules were being watched.
  ui::testing::RunLoopFor(std::chrono::milliseconds(100));
  EXPECT_EQ(store_->read(setupStateProvider(kProfile)).data->rules.size(), 1u);
  store_->notifier(overrideDnsProvider).setValue(true);
  const auto& again = store_->read(setupStateProvider(kProfile));
  EXPECT_TRUE(again.loading);
  EXPECT_EQ(again.data->rules.size(), 1u);  // the last value stays while reading
  // The kept value has one rule and the override off, so these conditions together hold only for
  // the new computation.
  ASSERT_TRUE(RunLoopUntil([&] {
    const auto& now = store_->read(setupStateProvider(kProfile));
    return now.hasData() && now.data->rules.size() == 2 && now.data->overrideDns;
  }));
}

TEST_F(SetupStateTest, ScriptProfilesReadTheirScriptAndAMissingOneIsNone) {
  Ok(Db().put(db::ToCompanion(Script{3, "rewrite", 5})));
  SetProfiles({SetupProfile(OverwriteType::script, 3)});
  // No listener and no Settled call is needed, as readySetupState itself waits for the running
  // computation.
  auto ready = OkTask(readySetupState(*store_, kProfile));
  ASSERT_TRUE(ready.script);
  EXPECT_EQ(ready.script->label, "rewrite");
  // No script is stored under id 4: the state comes out ready without a script, and the
  // computation does not fail.
  SetProfiles({SetupProfile(OverwriteType::script, 4)});
  EXPECT_EQ(OkTask(readySetupState(*store_, kProfile)).script, std::nullopt);
  SetProfiles({SetupProfile(OverwriteType::script)});
  EXPECT_EQ(OkTask(readySetupState(*store_, kProfile)).script, std::nullopt);
}

TEST_F(SetupStateTest, TheCurrentStateIsNoneUntilReadyAndKeepsItsValueThroughAFailedRead) {
  SetProfiles({SetupProfile(OverwriteType::custom)});
  std::vector<std::optional<int64_t>> seen;
  // A ready state of no profile has an empty profileId, so the absence of a state is recorded as
  // -1 to keep the two apart.
  auto record = [&](const auto*, const std::optional<SetupState>& s) { seen.push_back(s ? s->profileId : -1); };
  auto sub = store_->listen(currentSetupStateProvider, record, /*fire_immediately=*/true);
  // Without a current profile the state of no profile is ready at once.
  EXPECT_EQ(seen, std::vector<std::optional<int64_t>>{std::nullopt});
  store_->notifier(currentProfileIdProvider).setValue(kProfile);
  ASSERT_TRUE(RunLoopUntil([&] {
    const auto& current = store_->read(currentSetupStateProvider);
    return current && current->profileId == kProfile;
  }));
  // The middle -1 is the gap after the switch: profile 7 has no earlier value to show while its
  // first read runs.
  EXPECT_EQ(seen, (std::vector<std::optional<int64_t>>{std::nullopt, -1, kProfile}));

  // Closing comes before the settings change, so the computation that change starts finds no open
  // database and fails.
  Db().close();
  store_->notifier(overrideDnsProvider).setValue(true);
  ASSERT_TRUE(RunLoopUntil([&] { return store_->read(setupStateProvider(kProfile)).error.has_value(); }));
  // The setting is already true, so false here shows that the value dates from before the failed
  // computation.
  EXPECT_EQ(store_->read(currentSetupStateProvider)->overrideDns, false);
  // The task reports the failure and does not fall back on the kept value.
  EXPECT_FALSE(ui::testing::RunSync(readySetupState(*store_, kProfile)).value().has_value());
  // Still the three entries from above: the failed computation told the listeners of the current
  // state nothing.
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace zelk::app
