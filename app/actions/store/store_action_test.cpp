// The debounced preferences save writes the configuration once per burst, as it is when the
// burst has settled; the orphan sweep removes only what no stored profile or script owns; the
// clearing of all data asks the core for every profile's caches, clears the preferences, the
// database and the profiles, then exits.
#include "app/actions/store/store_action.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "app/actions/system/system_shell.h"
#include "app/common/async/testing.h"
#include "app/common/print/print.h"
#include "app/common/schedule/debouncer.h"
#include "app/core/actions/action_testing.h"
#include "app/database/database_testing.h"
#include "app/database/profiles_dao.h"
#include "app/database/scripts_dao.h"
#include "app/profile/profile_paths.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;

// Shared by pointer between a test and the shell's hook, so the entries can still be read after
// the container has gone. The entries at the same index of both vectors belong to the same call.
struct SavedConfigs {
  std::vector<Config> configs;
  std::vector<ui::TimePoint> times;
};

// The hook holds its own share of the record and answers true at once, so a recorded time is the
// moment the save ran, with no wait for a disk in it.
std::shared_ptr<const SystemShell> RecordingShell(std::shared_ptr<SavedConfigs> saved) {
  auto shell = std::make_shared<SystemShell>();
  shell->saveConfig = [saved](Config c) {
    saved->configs.push_back(std::move(c));
    saved->times.push_back(ui::Clock::now());
    return ui::MakeReadyFuture(true);
  };
  return shell;
}

// Changes one field on a copy of the current settings, so the others keep their values.
void SetTestUrl(ui::store::Container& c, const std::string& url) {
  c.notifier(appSettingProvider).update([&](const AppSettingProps& s) {
    AppSettingProps next = s;
    next.testUrl = url;
    return next;
  });
}

TEST(StoreAction, ABurstOfSaveRequestsWritesTheSettledConfigurationOnce) {
  auto saved = std::make_shared<SavedConfigs>();
  ui::store::Container c({ui::store::OverrideWithValue(systemShellProvider, RecordingShell(saved))});
  // The application listens to the configuration, which keeps its settings alive.
  auto keep = c.listen(configProvider, [](const Config*, const Config&) {});
  // The requests fall at about 0, 100 and 200 ms. Each one restarts the 600 ms wait, so the single
  // write is due at about 200 + 600 = 800 ms after this point.
  const auto start = ui::Clock::now();
  for (const char* url : {"https://a.example/", "https://b.example/", "https://c.example/"}) {
    SetTestUrl(c, url);
    c.notifier(storeActionProvider).savePreferencesDebounce();
    RunLoopFor(100ms);
  }
  ASSERT_TRUE(RunLoopUntil([&] { return !saved->configs.empty(); }, 5s));
  // Outlasts one more debounce delay, so a second write would show up in the count below.
  RunLoopFor(700ms);
  ASSERT_EQ(saved->configs.size(), 1u);
  // The action reads the configuration when the delay has run out, not when a save is requested,
  // so only the last address is written.
  EXPECT_EQ(saved->configs[0].appSettingProps.testUrl, "https://c.example/");
  EXPECT_GE(saved->times[0] - start, 800ms);  // 600 ms after the third request
}

TEST(StoreAction, ASaveStillPendingWhenTheStoreEndsNeverRuns) {
  auto saved = std::make_shared<SavedConfigs>();
  {
    ui::store::Container c({ui::store::OverrideWithValue(systemShellProvider, RecordingShell(saved))});
    c.notifier(storeActionProvider).savePreferencesDebounce();
  }
  // Longer than the 600 ms delay, so a save that survived its container would have run by now. The
  // debouncer is reached through a global function and outlives the container, which is why it can
  // still be asked here.
  RunLoopFor(800ms);
  EXPECT_TRUE(saved->configs.empty());
  EXPECT_FALSE(ui::debouncer().isPending(ui::FunctionTag::savePreferences));
}

namespace fs = std::filesystem;

// Runs the action on real files and a real database below a test directory, with a scripted core
// and counters in place of the preferences store and the process exit. A test first lays out its
// files, then calls Make, and only then uses action(), because there is no container before Make.
class StoreFilesTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    home_ = dir_;  // the database file lies in the home, where the clear finds it
    fs::create_directories(home_ + "/profiles/providers");
    fs::create_directories(home_ + "/scripts");
    paths_ = std::make_unique<AppPath>(home_, home_ + "/tmp", home_ + "/cache", std::nullopt);
    controller_ = std::make_unique<CoreController>(nullptr, CoreControllerPaths{home_, home_ + "-assets"}, core_);
    // The default answer to clearEffect, which the test of the full clear replaces with a failure.
    core_->Reply(CoreMethod::clearEffect, Json(""));
    StoreActionLinks links;
    links.paths = [this]() -> const AppPath& { return *paths_; };
    links.clearPreferences = [this] {
      ++clears_;
      // Read when the hook is called, so a test can still change the answer after SetUp.
      return ui::MakeReadyFuture(clear_answer_);
    };
    // The links belong to the StoreAction class and not to one instance. They capture this
    // fixture, so TearDown has to take them away again.
    StoreAction::SetLinks(std::move(links));
    auto shell = RecordingShell(saved_);
    // The recording shell is shared as const, so the exit hook is added to a copy. It only counts,
    // which lets the test process live on after an exit.
    auto withExit = std::make_shared<SystemShell>(*shell);
    withExit->forceExit = [this] { ++exits_; };
    shell_ = withExit;
  }
  // The order matters: the container goes first because its actions use the links, the controller
  // and the database, then the links that point to this fixture, and the database last.
  void TearDown() override {
    container_.reset();
    StoreAction::SetLinks({});
    DatabaseTest::TearDown();
  }
  // Stores the rows before the container exists, so the first read of its providers already finds
  // them.
  void Make(std::vector<Profile> profiles, std::vector<Script> scripts = {}) {
    Ok(Db().profilesDao().setAll(profiles));
    db::Batch batch;
    db::ScriptsDao::setAllWithBatch(batch, scripts);
    Ok(Db().runBatch(std::move(batch)));
    container_ = std::make_unique<ui::store::Container>(
        std::vector<ui::store::Override>{ui::store::OverrideWithValue(databaseProvider, &Db()),
                                         ui::store::OverrideWithValue(coreHandlerProvider, controller_.get()),
                                         ui::store::OverrideWithValue(systemShellProvider, shell_)});
  }
  static Profile P(int64_t id) {
    Profile p;
    p.id = id;
    p.label = "p" + std::to_string(id);
    return p;
  }
  static Script S(int64_t id) { return Script{id, "s" + std::to_string(id), 1}; }
  // Creates the missing parent directories too, so a test can name a deep path such as
  // providers/2/proxies/d without preparing it.
  void Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }
  StoreAction& action() { return container_->notifier(storeActionProvider); }

  std::string home_;
  std::unique_ptr<AppPath> paths_;
  std::shared_ptr<testing::ScriptedCore> core_ = std::make_shared<testing::ScriptedCore>();
  std::unique_ptr<CoreController> controller_;
  std::shared_ptr<SavedConfigs> saved_ = std::make_shared<SavedConfigs>();
  std::shared_ptr<const SystemShell> shell_;
  std::unique_ptr<ui::store::Container> container_;
  bool clear_answer_ = true;
  int clears_ = 0;
  int exits_ = 0;
};

TEST_F(StoreFilesTest, TheOrphanSweepRemovesOnlyWhatNoStoredIdOwns) {
  const std::string profiles = home_ + "/profiles";
  // The stored ids are 1 and 999999 for profiles and 5 for scripts. The directory cf7a2b91e3d4086f
  // matches no stored id and is still expected to stay, while the loose file old.txt beside it is
  // expected to go.
  const std::vector<std::string> kept = {profiles + "/1.yaml",
                                         profileDiskPath(profiles, 999999),
                                         profiles + "/providers/1/proxies/a",
                                         profiles + "/providers/cf7a2b91e3d4086f/rules/b",
                                         profiles + "/providers/999999/proxies/c",
                                         home_ + "/scripts/5.js"};
  const std::vector<std::string> orphans = {profiles + "/2.yaml", profiles + "/providers/2/proxies/d",
                                            profiles + "/providers/old.txt", home_ + "/scripts/6.js"};
  for (const auto& f : kept) Touch(f);
  for (const auto& f : orphans) Touch(f);
  Make({P(1), P(999999)}, {S(5)});
  auto swept = ui::testing::RunSync(action().shakingStore(), 10s);
  // The outer value is missing on a time-out, and the inner one holds the sweep's own result, so
  // both are checked before the files.
  ASSERT_TRUE(swept && *swept) << (swept ? swept->error().Text() : "timeout");
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
  for (const auto& f : orphans) EXPECT_FALSE(fs::exists(f)) << f;
  // The directory of an unowned id has to go as a whole, not just the file inside it.
  EXPECT_FALSE(fs::exists(profiles + "/providers/2"));
}

TEST_F(StoreFilesTest, TheOrphanSweepDeletesNothingWhileTheStoredListsCannotBeRead) {
  Touch(home_ + "/profiles/1.yaml");
  Touch(home_ + "/scripts/5.js");
  Make({P(1)}, {S(5)});
  // Closed only after Make, which still has to write the rows. A failed read must not pass for an
  // empty list, since with no known ids both files would count as orphans.
  Db().close();  // every query of the lists fails from here on
  auto swept = ui::testing::RunSync(action().shakingStore(), 10s);
  // The sweep has to end in time and report a failure, which are two separate checks.
  ASSERT_TRUE(swept);
  EXPECT_FALSE(*swept);
  EXPECT_TRUE(fs::exists(home_ + "/profiles/1.yaml"));
  EXPECT_TRUE(fs::exists(home_ + "/scripts/5.js"));
}

// The store can end while the sweep waits for the stored lists (the application's end while the
// database is busy): its caller is still answered, with a failure, and nothing is deleted.
TEST_F(StoreFilesTest, ASweepTheStoreEndsUnderAnswersItsCallerWithAFailure) {
  // Only id 1 is stored, so a sweep that got as far as deleting would remove this file. Its
  // survival is the proof that nothing was deleted.
  const std::string orphan = home_ + "/profiles/2.yaml";
  Touch(orphan);
  Make({P(1)});
  // The database thread is busy, so the stored lists are still loading when the sweep asks.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> busy = false;
  // Occupies the database thread until the promise is set. The flag tells the test that the job is
  // running and not merely queued.
  auto hold = Db().run<int>([released, &busy](SQLite::Database&) {
    busy = true;
    released.wait();
    return 0;
  });
  ASSERT_TRUE(RunLoopUntil([&] { return busy.load(); }, 10s));
  ui::Future<ui::Result<void>> swept = ui::Start(action().shakingStore());
  ASSERT_TRUE(container_->read(profilesStreamProvider).loading);
  ASSERT_FALSE(swept.IsDone());
  // The container has to end before the database is released. The other way round, the lists could
  // arrive and the sweep could finish normally.
  container_.reset();
  release.set_value();
  const auto given = ui::testing::Wait(swept, 10s);
  ASSERT_TRUE(given.has_value()) << "the caller was never answered";
  EXPECT_FALSE(*given);
  EXPECT_TRUE(fs::exists(orphan));
  // Waits for the blocking job, so it has ended before the locals and the database go away.
  ASSERT_TRUE(ui::testing::Wait(hold, 10s).has_value());
}

TEST_F(StoreFilesTest, ClearingAllDataAsksTheCoreForEveryProfileThenClearsAndExits) {
  const std::string providers = home_ + "/profiles/providers";
  // Only 7 is a usable id here: 0 and -3 are not positive, and abc and 12x are not whole numbers.
  // The stored profiles add 3 and 999999, which have no directory.
  for (const char* dir : {"7", "0", "abc", "12x", "-3"}) fs::create_directories(providers + "/" + dir);
  Touch(providers + "/9");  // a file, not a directory
  Touch(home_ + "/profiles/3.yaml");
  Make({P(3), P(999999)});
  // The profiles load in the background, so the clear starts only once both are visible.
  ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return container_->read(profilesProvider).size() == 2; }, 5s));
  // Makes the request fail for each id. The clear is expected to log a warning for each and carry
  // on.
  core_->Fail(CoreMethod::clearEffect, CoreFailure("core_error", "not initialized"));
  std::vector<std::string> warnings;
  auto previous = ui::commonPrint().SetSink([&](ui::PrintLevel level, const std::string& line) {
    if (level == ui::PrintLevel::warning || line == "clear preferences") warnings.push_back(line);
  });
  // Leaves a save pending on purpose. Should it outlive the clear, the 800 ms wait below would let
  // it run and write the settings back.
  action().savePreferencesDebounce();
  auto cleared = ui::testing::RunSync(action().handleClear(), 15s);
  ui::testing::RunLoopFor(800ms);
  // Restored before the first assertion that can leave the test, because the sink refers to a
  // local vector.
  ui::commonPrint().SetSink(std::move(previous));
  ASSERT_TRUE(cleared && *cleared) << (cleared ? cleared->error().Text() : "timeout");

  std::set<int64_t> asked;
  // Collects the ids in a set, so the order of the requests and any repeats do not matter.
  for (const auto& [method, args] : core_->calls())
    if (method == CoreMethod::clearEffect) asked.insert(args.get<int64_t>());
  EXPECT_EQ(asked, (std::set<int64_t>{3, 7, 999999}));
  for (int64_t id : asked) {
    const std::string start = "clearEffect(" + std::to_string(id) + ") failed: ";
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& line) {
      return line.starts_with(start) && line.find("not initialized") != std::string::npos;
    })) << start;
  }
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "clear preferences"), warnings.end());
  EXPECT_EQ(clears_, 1);
  EXPECT_TRUE(saved_->configs.empty()) << "the pending save never writes the preferences back";
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(fs::exists(home_ + "/profiles"));
  EXPECT_EQ(exits_, 1);
}

TEST_F(StoreFilesTest, PreferencesThatCannotBeClearedEndTheClearBeforeTheExit) {
  Touch(home_ + "/profiles/3.yaml");
  Make({P(3)});
  // The preferences hook now completes normally but answers false. The clear has to report that as
  // a failure and stop while the profile files still exist.
  clear_answer_ = false;
  auto cleared = ui::testing::RunSync(action().handleClear(), 15s);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(*cleared);
  // Gives an exit that was merely delayed the time to show up in the counter.
  ui::testing::RunLoopFor(50ms);
  EXPECT_TRUE(fs::exists(home_ + "/profiles/3.yaml"));
  EXPECT_EQ(exits_, 0);
}

}  // namespace
}  // namespace zelk::app
