// The profile intents over the real local database and a scripted core: which profiles the
// automatic run updates and in which order, what an update stores and applies again, the
// repair of custom groups, deletions with their files and the current profile, and the
// clean-up of duplicate subscription profiles.
#include "app/actions/profiles/profiles_action.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "app/actions/setup/setup_action.h"
#include "app/common/print/print.h"
#include "app/common/schedule/debouncer.h"
#include "app/core/actions/action_testing.h"
#include "app/database/database_testing.h"
#include "app/database/profiles_dao.h"
#include "app/database/proxy_groups_dao.h"
#include "app/profile/profile_paths.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"

namespace zelk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptedCore;
using ui::store::OverrideWithValue;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;
using ui::testing::RunSync;

constexpr int64_t kSubscription = ProfilesAction::kSubscriptionProfileId;
// A fixed present, a whole number of hours after the epoch, so that ages such as one hour or 25
// hours are exact and do not depend on when the test runs.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::hours(480000));

int64_t Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// By default a profile updates itself, has never been updated and has a 24 hour interval, which
// makes it due as soon as it has a URL.
Profile MakeProfile(int64_t id, std::string url, bool autoUpdate = true, std::optional<int64_t> last = std::nullopt,
                    std::chrono::microseconds interval = 24h) {
  Profile p;
  p.id = id;
  p.label = "p" + std::to_string(id);
  p.url = std::move(url);
  p.autoUpdate = autoUpdate;
  p.lastUpdateDate = last;
  p.autoUpdateDuration = interval;
  return p;
}

ProxyGroup GroupRow(int64_t id, std::string name, std::vector<std::string> proxies) {
  ProxyGroup g;
  g.id = id;
  g.name = std::move(name);
  g.type = GroupType::Selector;
  g.proxies = std::move(proxies);
  return g;
}

// Every logged line while it lives.
class LogCapture {
 public:
  // Installing a sink hands back the one before it, which the destructor restores. The sink holds
  // this object's address, so a capture must stay where it was made.
  LogCapture() {
    previous_ = ui::commonPrint().SetSink(
        [this](ui::PrintLevel level, const std::string& line) { lines.emplace_back(level, line); });
  }
  ~LogCapture() { ui::commonPrint().SetSink(std::move(previous_)); }
  bool Has(ui::PrintLevel level, const std::string& part) const {
    for (const auto& [l, line] : lines)
      if (l == level && line.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::pair<ui::PrintLevel, std::string>> lines;

 private:
  ui::CommonPrint::Sink previous_;
};

// Joins a real database, real files in the test's folder and a scripted core; just the download is
// replaced, through the links. Tests call Make to get a store, since the rows have to exist before
// it is built.
class ProfilesActionTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    home_ = dir_ + "/home";
    fs::create_directories(home_ + "/profiles");
    paths_ = std::make_unique<AppPath>(home_, home_ + "/tmp", home_ + "/cache", std::nullopt);
    controller_ = std::make_unique<CoreController>(nullptr, CoreControllerPaths{home_, home_ + "-assets"}, core_);
    // Empty text is how the core says yes to both the check and the clearing, so tests start from
    // success and script their own refusals.
    core_->Reply(CoreMethod::validateConfigBytes, Json(""));
    core_->Reply(CoreMethod::clearEffect, Json(""));
    core_->Reply(CoreMethod::stopListener, Json(true));

    ProfilesActionLinks links;
    links.paths = [this]() -> const AppPath& { return *paths_; };
    links.now = [] { return kNow; };
    // Plays the download: it records the call, may wait at the gate, then fails or has the
    // document checked, writes a file and returns the record with a new update time.
    links.update = [this](Profile p, ConfigValidator validate) -> ui::Task<ui::Result<Profile>> {
      ++in_flight_;
      // The highest number of downloads that ran together; a value of 1 proves that they ran one
      // after another.
      max_in_flight_ = std::max(max_in_flight_, in_flight_);
      downloads_.push_back(p.id);
      // Waits on its own copy of the future, so a test can reset the member while this download is
      // suspended on it.
      if (download_gate_) co_await ui::Future<ui::Unit>(*download_gate_);
      // A real suspension even without a gate, which gives a second download the chance to overlap
      // if the caller does not wait.
      co_await ui::Delay(5ms);
      --in_flight_;
      if (failing_.contains(p.id))
        co_return ui::Fail(ui::Error::State("download of " + std::to_string(p.id) + " failed"));
      // Calls the validator the action handed in, so a refusal scripted in the core travels the
      // same way as in a real update.
      std::string refused = co_await validate("mixed-port: 7890\n");
      if (!refused.empty()) co_return ui::Fail(ui::Error::Format(refused));
      // Leaves a document on disk as a finished download would, so tests can see whether a late
      // one is removed.
      std::ofstream(profileDiskPath(home_ + "/profiles", p.id)) << "downloaded";
      p.lastUpdateDate = Millis(kNow);
      p.subscriptionInfo = SubscriptionInfo{1, 2, 3, 4};
      co_return p;
    };
    ProfilesAction::SetLinks(std::move(links));
  }
  // The pending apply is cancelled and the loop run while the store still exists. The subscription
  // goes before its container, and the links, which capture this fixture, are removed before the
  // fixture itself ends.
  void TearDown() override {
    ui::debouncer().cancel(ui::FunctionTag::applyProfile);
    RunLoopFor(20ms);
    keep_current_.reset();
    container_.reset();
    ProfilesAction::SetLinks({});
    DatabaseTest::TearDown();
  }

  // Stores the profiles, then makes the store that reads them back.
  void Make(std::vector<Profile> profiles, std::optional<int64_t> current = std::nullopt, bool init = true) {
    // The profiles provider reads the database, so the rows are written before the container is
    // made.
    Ok(Db().profilesDao().setAll(profiles));
    keep_current_.reset();
    container_ = std::make_unique<ui::store::Container>(std::vector<ui::store::Override>{
        OverrideWithValue(databaseProvider, &Db()), OverrideWithValue(coreHandlerProvider, controller_.get()),
        OverrideWithValue(currentProfileIdProvider, current), OverrideWithValue(initProvider, init)});
    // The settings store keeps the current id alive in the application.
    keep_current_ = container_->listen(currentProfileIdProvider, [](const auto*, const auto&) {});
    // The list is loaded in the background; without this wait a test could act on a list that is
    // still empty.
    ASSERT_TRUE(RunLoopUntil([&] { return container_->read(profilesProvider).size() == profiles.size(); }, 5s));
  }
  ProfilesAction& action() { return container_->notifier(profilesActionProvider); }
  std::vector<int64_t> StoredIds() {
    std::vector<int64_t> ids;
    for (const auto& p : container_->read(profilesProvider)) ids.push_back(p.id);
    return ids;
  }
  std::string ProfileFile(int64_t id) { return profileDiskPath(home_ + "/profiles", id); }

  std::string home_;
  std::unique_ptr<AppPath> paths_;
  std::shared_ptr<ScriptedCore> core_ = std::make_shared<ScriptedCore>();
  std::unique_ptr<CoreController> controller_;
  std::unique_ptr<ui::store::Container> container_;
  ui::store::Subscription keep_current_;
  // Ids in the order their downloads began, failed ones included.
  std::vector<int64_t> downloads_;
  std::set<int64_t> failing_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  // Set: a download waits for it.
  std::optional<ui::Future<ui::Unit>> download_gate_;
};

TEST_F(ProfilesActionTest, TheAutomaticRunUpdatesDueProfilesOneAfterAnother) {
  const int64_t hourAgo = Millis(kNow - 1h);
  const int64_t dayAndHourAgo = Millis(kNow - 25h);
  Make({MakeProfile(kSubscription, "https://panel.test/subscribe?token=t"),  // never by this run
        MakeProfile(1, "https://a.test/1"),                                  // never updated: due
        MakeProfile(2, "https://a.test/2", /*autoUpdate=*/false),
        MakeProfile(3, "https://a.test/3", true, hourAgo),         // not due yet
        MakeProfile(4, "https://a.test/4", true, dayAndHourAgo),   // due
        MakeProfile(5, "", true, dayAndHourAgo),                   // nothing to download
        MakeProfile(6, "https://a.test/6", true, hourAgo, 30min),  // due
        MakeProfile(7, "https://a.test/7")});
  // Profile 4 is due but its download fails; 6 and 7 come after it and show that the run goes on.
  failing_ = {4};
  LogCapture log;
  ASSERT_TRUE(RunSync(action().autoUpdateProfiles(), 10s));
  // Profiles 3 and 6 were both updated an hour ago: 3 has a 24 h interval and waits, 6 has 30 min
  // and is due. Profile 4, at 25 h, is past its 24 h.
  EXPECT_EQ(downloads_, (std::vector<int64_t>{1, 4, 6, 7}));
  EXPECT_EQ(max_in_flight_, 1);
  EXPECT_TRUE(log.Has(ui::PrintLevel::warning, "download of 4 failed"));
  // What the database holds once every write has landed.
  std::vector<Profile> stored;
  // The record reaches the database some time after the list. Profile 7 is updated last, so its
  // row is the one to wait for.
  ASSERT_TRUE(RunLoopUntil(
      [&] {
        stored = Ok(Db().profilesDao().all().get());
        return getProfile(stored, 7)->lastUpdateDate.has_value();
      },
      5s));
  for (int64_t id : {1, 6, 7}) {
    const Profile* p = getProfile(stored, id);
    EXPECT_EQ(p->lastUpdateDate, Millis(kNow)) << id;
    EXPECT_EQ(p->subscriptionInfo, (SubscriptionInfo{1, 2, 3, 4})) << id;
  }
  // A failed download must not move the update time, or the profile would count as fresh until its
  // next interval.
  EXPECT_EQ(getProfile(stored, 4)->lastUpdateDate, dayAndHourAgo);
}

TEST_F(ProfilesActionTest, NothingIsUpdatedBeforeTheApplicationIsInitialised) {
  Make({MakeProfile(1, "https://a.test/1")}, std::nullopt, /*init=*/false);
  ASSERT_TRUE(RunSync(action().autoUpdateProfiles(), 5s));
  // Direct updates are held back as well, and the outer and inner results show that the call both
  // finished and reported success.
  auto direct = RunSync(action().updateProfile(MakeProfile(1, "https://a.test/1")), 5s);
  ASSERT_TRUE(direct && *direct);
  EXPECT_TRUE(downloads_.empty());
}

TEST_F(ProfilesActionTest, OnlyAnUpdateOfTheCurrentProfileAppliesItAgain) {
  Make({MakeProfile(1, "https://a.test/1"), MakeProfile(2, "https://a.test/2")}, 1);
  // Profile 2 comes first on purpose: starting with the current profile 1 would leave an apply
  // pending and spoil the check for 2.
  for (int64_t id : {2, 1}) {
    SCOPED_TRACE(id);
    auto updated = RunSync(action().updateProfile(MakeProfile(id, "https://a.test/" + std::to_string(id))), 5s);
    ASSERT_TRUE(updated && *updated);
    EXPECT_EQ(ui::debouncer().isPending(ui::FunctionTag::applyProfile), id == 1);
  }
}

TEST_F(ProfilesActionTest, ADocumentTheCoreRefusesStoresNothingAndTheCallerHearsWhy) {
  Make({MakeProfile(1, "https://a.test/1")}, 1);
  // The core answers normally, but with text, and that text has to arrive unchanged as the
  // caller's error.
  core_->Reply(CoreMethod::validateConfigBytes, Json("yaml: line 1: did not find expected key"));
  auto refused = RunSync(action().updateProfile(MakeProfile(1, "https://a.test/1")), 5s);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().Message(), "yaml: line 1: did not find expected key");
  // Gives a wrongly started write or apply time to show before the checks that nothing happened.
  RunLoopFor(50ms);
  EXPECT_FALSE(getProfile(container_->read(profilesProvider), 1)->lastUpdateDate.has_value());
  EXPECT_FALSE(ui::debouncer().isPending(ui::FunctionTag::applyProfile));
}

TEST_F(ProfilesActionTest, AProfileDeletedWhileItDownloadsIsNotBroughtBack) {
  Make({MakeProfile(1, "https://a.test/1"), MakeProfile(2, "https://a.test/2")}, 2);
  // Started without waiting for it, so the deletion below runs beside the download.
  ui::Future<ui::Result<void>> update = ui::Start(action().updateProfile(MakeProfile(1, "https://a.test/1")));
  auto deleted = RunSync(action().deleteProfile(1), 5s);
  ASSERT_TRUE(deleted && *deleted);
  // The update itself counts as finished without error; the next checks look at what it left
  // behind.
  ASSERT_TRUE(ui::testing::Wait(update, 5s));
  RunLoopFor(50ms);
  EXPECT_EQ(StoredIds(), std::vector<int64_t>{2});
  EXPECT_FALSE(fs::exists(ProfileFile(1))) << "the document written by the late download is removed";
}

// The store can end while a caller awaits an operation of the action (the application's end with
// an update still downloading): the caller is resumed later, and the operation ends without
// touching the action it belonged to.
TEST_F(ProfilesActionTest, AnOperationTheStoreEndsUnderFinishesWithoutItsAction) {
  // A row without a held core call: the download is what is in flight.
  const testing::EndedUnderRow<ProfilesAction> cases[] = {
      {"an update while the profile downloads", std::nullopt,
       [](ProfilesAction& a) { return ui::Start(testing::Outcome(a.updateProfile(MakeProfile(1, "https://a.test/1")))); },
       false},
      {"a deletion while the core clears the profile's effect", CoreMethod::clearEffect,
       [](ProfilesAction& a) { return ui::Start(testing::Outcome(a.deleteProfile(1))); }, false},
      {"an automatic run while the first profile downloads", std::nullopt,
       [](ProfilesAction& a) { return ui::Start(testing::Outcome(a.autoUpdateProfiles())); }, true},
  };
  // Each row stops an operation at a known point, destroys the store there and lets the awaited
  // answer come afterwards. Rows with a core method hold that call; the others hold the download
  // at a gate.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Make({MakeProfile(1, "https://a.test/1"), MakeProfile(2, "https://a.test/2")}, 2);
    ui::Completer<ui::Unit> gate;
    if (c.held) {
      core_->Hold(*c.held);
    } else {
      download_gate_ = gate.future();
    }
    // Calls add up over the rows, so progress is measured against the count at the start of this
    // row and not against zero.
    const int before = c.held ? core_->CallCount(*c.held) : 0;
    const size_t downloads = downloads_.size();
    ui::Future<bool> outcome = c.begin(action());
    if (c.held) {
      ASSERT_TRUE(RunLoopUntil([&] { return core_->CallCount(*c.held) > before; }, 10s));
    } else {
      ASSERT_TRUE(RunLoopUntil([&] { return downloads_.size() > downloads; }, 10s));
    }
    // Shows that the operation is really suspended; one that had already finished would prove
    // nothing about a late resume.
    ASSERT_FALSE(outcome.IsDone());
    keep_current_.reset();
    container_.reset();
    // What the operation awaited answers only now, after the action is gone.
    if (c.held) {
      core_->Release(*c.held);
    } else {
      // The member is cleared first so that later downloads are not held; the suspended one has
      // its own copy and is released by completing the gate.
      download_gate_.reset();
      gate.Complete(ui::Unit{});
    }
    const std::optional<bool> given = ui::testing::Wait(outcome, 10s);
    ASSERT_TRUE(given.has_value()) << "the caller was never answered";
    // The update and the deletion end in a failure, as they report the ended action. The automatic
    // run has no result to report and simply returns, so it counts as finished.
    EXPECT_EQ(*given, c.finishes);
    RunLoopFor(100ms);  // a later step that would still reach the action
  }
}

TEST_F(ProfilesActionTest, AnUpdateRepairsCustomGroupsWhoseMembersTheSubscriptionDropped) {
  Profile custom = MakeProfile(8, "https://a.test/8");
  // The repair runs for this overwrite type alone; with another one the groups below would stay as
  // they are.
  custom.overwriteType = OverwriteType::custom;
  Make({custom}, 8);
  std::ofstream(ProfileFile(8)) << "stored";
  db::Batch seed;
  // The member "gone" appears in both groups, once beside a valid member and once alone, to cover
  // a shortened group and an emptied one.
  ASSERT_TRUE(db::ProxyGroupsDao::setAllWithBatch(8, seed,
                                                  {GroupRow(1, "Mine", {"A", "gone"}), GroupRow(2, "Only", {"gone"})}));
  Ok(Db().runBatch(std::move(seed)));
  // The new document defines the proxy A and the group Sub, so "gone" no longer names anything.
  core_->Reply(CoreMethod::getConfig,
               Json::parse(R"({"proxies":[{"name":"A","type":"http","server":"127.0.0.1","port":1}],
      "proxy-groups":[{"name":"Sub","type":"select","proxies":["A"]}],"rule":["MATCH,Sub"]})"));
  LogCapture log;
  auto updated = RunSync(action().updateProfile(custom), 5s);
  ASSERT_TRUE(updated && *updated);
  auto groups = Ok(Db().proxyGroupsDao().query(8).get());
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].name, "Mine");
  EXPECT_EQ(groups[0].proxies, std::vector<std::string>{"A"});
  // A group left without members gets DIRECT instead of staying empty. One reference dropped from
  // each group makes the dropped=2 of the log line.
  EXPECT_EQ(groups[1].proxies, std::vector<std::string>{"DIRECT"});
  EXPECT_TRUE(
      log.Has(ui::PrintLevel::warning, "repaired custom proxy-groups for profile 8 (dropped=2, retainedSubGroups=0)"));

  // Nothing dropped: the groups stay as stored; a subscription group they name is only noted.
  db::Batch clean;
  // Both names exist in the document now: A is a proxy and Sub a group of the subscription, so no
  // reference is dropped and one group is retained.
  ASSERT_TRUE(db::ProxyGroupsDao::setAllWithBatch(8, clean, {GroupRow(1, "Mine", {"A", "Sub"})}));
  Ok(Db().runBatch(std::move(clean)));
  const auto before = Ok(Db().proxyGroupsDao().query(8).get());
  ASSERT_TRUE(RunSync(action().updateProfile(custom), 5s));
  // Comparing whole rows with those read before the update shows that nothing in them changed.
  EXPECT_EQ(Ok(Db().proxyGroupsDao().query(8).get()), before);
  EXPECT_TRUE(log.Has(ui::PrintLevel::info, "custom proxy-groups will retain 1 subscription group(s) for profile 8"));

  // The core cannot read the document: logged, and the update itself still succeeds.
  core_->Fail(CoreMethod::getConfig, CoreFailure("core_error", "broken document"));
  auto still = RunSync(action().updateProfile(custom), 5s);
  ASSERT_TRUE(still && *still);
  EXPECT_TRUE(log.Has(ui::PrintLevel::warning, "repair custom proxy-groups failed: "));
  // A repair that could not read the document must leave the groups alone rather than treat every
  // member as lost.
  EXPECT_EQ(Ok(Db().proxyGroupsDao().query(8).get()), before);
}

TEST_F(ProfilesActionTest, DeletingTheCurrentProfileMovesToTheFirstRemainingOne) {
  // The middle profile is current, so picking the first remaining one differs from picking its
  // neighbour after it.
  Make({MakeProfile(1, ""), MakeProfile(2, ""), MakeProfile(3, "")}, 2);
  std::ofstream(ProfileFile(2)) << "doc";
  auto deleted = RunSync(action().deleteProfile(2), 5s);
  ASSERT_TRUE(deleted && *deleted);
  EXPECT_EQ(container_->read(currentProfileIdProvider), std::optional<int64_t>(1));
  EXPECT_FALSE(fs::exists(ProfileFile(2)));
  // The core is asked to clear exactly the deleted id, passed as a number.
  EXPECT_EQ(core_->LastArguments(CoreMethod::clearEffect), Json(2));
  // Another profile than the current one: the current one stays.
  ASSERT_TRUE(RunSync(action().deleteProfile(3), 5s));
  // Profile 3 was not current, so the selection made by the earlier deletion stays.
  EXPECT_EQ(container_->read(currentProfileIdProvider), std::optional<int64_t>(1));
  ASSERT_TRUE(RunLoopUntil([&] { return StoredIds() == std::vector<int64_t>{1}; }, 5s));
}

TEST_F(ProfilesActionTest, DeletingTheLastProfileClearsTheCurrentIdAndStopsTheProxy) {
  Make({MakeProfile(kSubscription, "https://panel.test/subscribe")}, kSubscription);
  const std::string profiles = home_ + "/profiles";
  std::ofstream(profileDiskPath(profiles, kSubscription)) << "doc";
  // The subscription profile can have a second document at its older path, and both have to go.
  std::ofstream(legacySubscriptionProfileDiskPath(profiles)) << "legacy";
  // A run time that is set marks the proxy as running; the deletion is expected to clear it
  // through the stop.
  container_->notifier(runTimeProvider).setValue(1000);
  auto deleted = RunSync(action().deleteProfile(kSubscription), 5s);
  ASSERT_TRUE(deleted && *deleted);
  EXPECT_EQ(container_->read(currentProfileIdProvider), std::nullopt);
  EXPECT_FALSE(container_->read(runTimeProvider).has_value());
  EXPECT_GE(core_->CallCount(CoreMethod::stopListener), 1);
  EXPECT_FALSE(fs::exists(profileDiskPath(profiles, kSubscription)));
  EXPECT_FALSE(fs::exists(legacySubscriptionProfileDiskPath(profiles)));
}

TEST_F(ProfilesActionTest, AFailedDatabaseDeleteReachesTheCallerAndKeepsEverything) {
  Make({MakeProfile(1, ""), MakeProfile(2, "")}, 1);
  std::ofstream(ProfileFile(1)) << "doc";
  // A closed database makes the delete fail, which is the first step of the deletion.
  Db().close();
  auto deleted = RunSync(action().deleteProfile(1), 5s);
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  // The list again shows both profiles, in their old order.
  EXPECT_EQ(StoredIds(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(container_->read(currentProfileIdProvider), std::optional<int64_t>(1));
  EXPECT_TRUE(fs::exists(ProfileFile(1)));
  // The core was not called, which shows that the clean-up did not begin after the failed delete.
  EXPECT_EQ(core_->CallCount(CoreMethod::clearEffect), 0);
}

TEST_F(ProfilesActionTest, ClearEffectLogsWhatTheCoreSaysAndNeverFails) {
  Make({MakeProfile(1, "")});
  LogCapture log;
  // The call succeeds but brings text, which is logged as it is and without the "failed" wording.
  core_->Reply(CoreMethod::clearEffect, Json("invalid profile id"));
  ASSERT_TRUE(RunSync(action().clearEffect(1), 5s));
  EXPECT_TRUE(log.Has(ui::PrintLevel::warning, "invalid profile id"));
  core_->Fail(CoreMethod::clearEffect, CoreFailure("transport_disconnected", "Core RPC client is closed"));
  ASSERT_TRUE(RunSync(action().clearEffect(1), 5s));
  // A closed link is logged at debug level, whereas the same message for an error of the core
  // below is a warning.
  EXPECT_TRUE(log.Has(ui::PrintLevel::debug, "clearEffect(1) failed: "));
  core_->Fail(CoreMethod::clearEffect, CoreFailure("core_error", "refused"));
  ASSERT_TRUE(RunSync(action().clearEffect(1), 5s));
  EXPECT_TRUE(log.Has(ui::PrintLevel::warning, "clearEffect(1) failed: "));
}

TEST_F(ProfilesActionTest, DuplicateSubscriptionProfilesGoOnceThePanelsOwnExists) {
  struct Case {
    const char* name;
    std::string subscriptionUrl;
    std::vector<int64_t> kept;
  };
  // Both cases store the same four profiles. They differ in the URL of the panel's own profile:
  // when it is empty, even the two matching profiles stay.
  const std::vector<Case> cases = {
      {"panel subscription with a URL", "https://panel.test/api/v1/client/subscribe?token=secret", {kSubscription, 3}},
      {"panel subscription without a URL", "", {kSubscription, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make({MakeProfile(kSubscription, c.subscriptionUrl), MakeProfile(1, "https://old.test/subscribe?token=secret"),
          MakeProfile(2, "https://other.test/api/subscribe/x"), MakeProfile(3, "https://a.test/plain.yaml")});
    LogCapture log;
    action().cleanupDuplicateSubscriptionProfiles();
    ASSERT_TRUE(RunLoopUntil([&] { return StoredIds() == c.kept; }, 5s));
    // In the second case the list matches from the start, so this extra time is what would reveal
    // an unwanted deletion.
    RunLoopFor(50ms);
    EXPECT_EQ(StoredIds(), c.kept);
    // The URLs contain a token, and none of the captured lines, whatever its level, may show it.
    for (const auto& [level, line] : log.lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    // Two kept profiles identify the case in which something is deleted; the URL is logged there
    // fully masked.
    if (c.kept.size() == 2) EXPECT_TRUE(log.Has(ui::PrintLevel::info, "清理重复的订阅配置: id=1, url=****"));
    // Releases this case's store before the next Make writes other rows to the same database.
    keep_current_.reset();
    container_.reset();
  }
  // Without the panel's subscription profile nothing goes.
  Make({MakeProfile(1, "https://old.test/subscribe")});
  action().cleanupDuplicateSubscriptionProfiles();
  // Nothing is expected to happen, so there is no condition to wait for and the loop just runs for
  // a while.
  RunLoopFor(100ms);
  EXPECT_EQ(StoredIds(), std::vector<int64_t>{1});
}

TEST_F(ProfilesActionTest, AStoredProfileBecomesCurrentOnlyWhenNoneIs) {
  // Starts with neither profiles nor a current id, so the first profile put has to become current.
  Make({});
  action().putProfile(MakeProfile(5, ""));
  EXPECT_EQ(container_->read(currentProfileIdProvider), std::optional<int64_t>(5));
  action().putProfile(MakeProfile(6, ""));
  EXPECT_EQ(container_->read(currentProfileIdProvider), std::optional<int64_t>(5));
  std::vector<int64_t> stored;
  // Writes reach the database after putProfile has returned, so the table is read again until both
  // rows are there.
  ASSERT_TRUE(RunLoopUntil(
      [&] {
        stored.clear();
        for (const Profile& p : Ok(Db().profilesDao().all().get())) stored.push_back(p.id);
        return stored.size() == 2;
      },
      5s));
  // The order of the rows is not what this test is about.
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<int64_t>{5, 6}));
}

}  // namespace
}  // namespace zelk::app
