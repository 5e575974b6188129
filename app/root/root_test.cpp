/*
 * Drives the root application and its connectivity handler on a real loop, with the outside world
 * replaced by closures that write to a log. The fixture builds preferences, store and root for
 * each test, and the tests compare the log, the init flag and a few counters with what the
 * sequence should leave behind. Tests that need other links build a second root over the same
 * store. Because work is spawned or delivered in later loop turns, a test must run the loop before
 * it looks at such results.
 */
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/actions/system/system_action.h"
#include "app/common/async/testing.h"
#include "app/providers/config_state.h"
#include "app/providers/remote_state.h"
#include "app/root/root_application.h"
#include "app/state/answering_presenter_testing.h"
#include "app/state/global_state.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;

// Records every step the root starts; the desktop's exit is the shell's fake process end.
struct Recorder {
  std::vector<std::string> log;
  // Makes the tray update answer with a ready failure instead of success.
  bool trayFails = false;
  // When set, init status stops at this future until the test completes it, which exposes the
  // state in between; when empty, it runs straight through.
  std::optional<ui::Completer<ui::Unit>> holdInitStatus;
  int exits = 0;

  // The closures keep a pointer to this recorder, so it must outlive the store that holds the
  // shell. Assigning a fresh Recorder to it is fine, since the address stays the same.
  std::shared_ptr<const SystemShell> Shell() {
    auto s = std::make_shared<SystemShell>();
    s->updateTray = [this](ui::store::Container&) -> ui::Future<ui::Result<void>> {
      log.push_back("update tray");
      if (trayFails) return ui::MakeReadyFuture(ui::Result<void>(ui::Fail(ui::Error::State("no tray host"))));
      return ui::MakeReadyFuture(ui::Result<void>{});
    };
    // The comma operator logs first and then yields the ready future, which keeps the closure to a
    // single expression.
    s->stopSystemProxy = [this](bool) { return log.push_back("stop system proxy"), ui::MakeReadyFuture(true); };
    // Only counts, so the test process survives the exit and can check how often it was asked for.
    s->forceExit = [this] {
      log.push_back("exit");
      ++exits;
    };
    return s;
  }

  AttachLinks Links(ui::store::Container& c) {
    AttachLinks l;
    l.restorePanelCache = [this]() -> ui::Task<void> {
      log.push_back("restore panel cache");
      co_return;
    };
    l.refreshPanelDataInBackground = [this] { log.push_back("refresh panel data"); };
    l.cleanupDuplicateSubscriptionProfiles = [this] { log.push_back("cleanup duplicates"); };
    l.syncAutoLaunch = [this](bool on) { log.push_back(on ? "autostart on" : "autostart off"); };
    l.showWindow = [this] { return log.push_back("show window"), ui::MakeReadyFuture(ui::Result<void>{}); };
    l.hideWindow = [this] { return log.push_back("hide window"), ui::MakeReadyFuture(ui::Result<void>{}); };
    l.scheduleAutoCheckUpdate = [this] { log.push_back("schedule update check"); };
    l.connectCore = [this]() -> ui::Task<void> {
      log.push_back("connect core");
      co_return;
    };
    l.ensureConnectedAndInitialized = [this]() -> ui::Task<ui::Result<void>> {
      log.push_back("ensure core");
      co_return ui::Result<void>{};
    };
    // A coroutine lambda reaches its captures through the closure, not through its own frame. The
    // closure sits in the root's links, which must stay alive while this task is suspended.
    l.initStatus = [this, &c]() -> ui::Task<void> {
      // Reads the flag at the moment of the call, so the log shows whether the flag was raised
      // before or after this step.
      log.push_back(std::string("init status, init flag ") + (c.read(initProvider) ? "true" : "false"));
      if (holdInitStatus) co_await holdInitStatus->future();
      log.push_back("init status done");
    };
    l.autoUpdateProfiles = [this]() -> ui::Task<void> {
      log.push_back("update profiles");
      co_return;
    };
    return l;
  }
};

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs and neighbouring tests out of each
    // other's files.
    dir_ = ::testing::TempDir() + "/root_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    globalState().SetPresenter(nullptr);
    // The root goes first, because it refers to the store and the preferences and its destructor
    // still uses the store.
    root_.reset();
    container_.reset();
    prefs_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Make(Config config = {}, std::vector<ui::store::Override> extra = {}) {
    prefs_ = std::make_unique<Preferences>(dir_ + "/shared_preferences.json");
    auto overrides = buildConfigOverrides(config);
    overrides.push_back(ui::store::OverrideWithValue(systemShellProvider, rec_.Shell()));
    // The extra overrides come after the configuration and the shell, and all must be known before
    // the store is built.
    for (auto& o : extra) overrides.push_back(std::move(o));
    container_ = std::make_unique<ui::store::Container>(std::move(overrides));
    RootLinks links;
    // The links capture the store by reference, so they can be made only once it exists.
    links.attach = rec_.Links(*container_);
    root_ = std::make_unique<RootApplication>(*container_, *prefs_, BootDecision{}, std::move(links));
  }
  void AttachAndWait() {
    root_->Start();
    ASSERT_TRUE(ui::testing::Wait(root_->attached(), 5s));
  }

  std::string dir_;
  Recorder rec_;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<ui::store::Container> container_;
  std::unique_ptr<RootApplication> root_;
};

TEST_F(RootTest, TheAttachSequenceRunsItsStepsInOrder) {
  Make();
  AttachAndWait();
  // attached() completes without waiting for the spawned profile update, so the loop gets a little
  // more time to log that last step.
  RunLoopFor(20ms);
  // The default settings give "autostart off" and "show window". Init status sees a false flag
  // because a visible launch raises it only afterwards.
  EXPECT_EQ(rec_.log,
            (std::vector<std::string>{"restore panel cache", "refresh panel data", "cleanup duplicates", "update tray",
                                      "autostart off", "show window", "schedule update check", "connect core",
                                      "init status, init flag false", "init status done", "update profiles"}));
  EXPECT_TRUE(container_->read(initProvider));
  EXPECT_TRUE(globalState().attached);
  EXPECT_FALSE(container_->read(batteryOptimizationDisableProvider));
}

TEST_F(RootTest, ASilentLaunchKeepsTheWindowHiddenAndSetsTheInitFlagFirst) {
  Config config;
  config.appSettingProps.silentLaunch = true;
  Make(config);
  // Set before the loop runs, so init status is held when it starts. That attached() still
  // completes shows that a silent launch does not wait for it.
  rec_.holdInitStatus.emplace();
  AttachAndWait();
  EXPECT_TRUE(container_->read(initProvider)) << "before the start status has finished";
  EXPECT_EQ(std::ranges::count(rec_.log, "show window"), 0);
  EXPECT_EQ(std::ranges::count(rec_.log, "hide window"), 1);
  EXPECT_EQ(std::ranges::count(rec_.log, "init status, init flag true"), 1);
  EXPECT_EQ(std::ranges::count(rec_.log, "init status done"), 0);
  // Releases the held task and proves that it runs to its end after the attach is over.
  rec_.holdInitStatus->Complete(ui::Unit{});
  ASSERT_TRUE(RunLoopUntil([&] { return std::ranges::count(rec_.log, "init status done") == 1; }, 5s));
}

TEST_F(RootTest, ALaterAttachOnlyInitialisesTheCoreWhileTheInitFlagIsFalse) {
  Make();
  AttachAndWait();
  for (bool initFlag : {false, true}) {
    SCOPED_TRACE(initFlag ? "init flag true" : "init flag false");
    // The first attach left the flag true, so each pass sets it by hand. With false, the call
    // connects and initialises, then raises the flag; with true, it returns without a single step.
    container_->notifier(initProvider).setValue(initFlag);
    rec_.log.clear();
    ASSERT_TRUE(ui::testing::RunSync(root_->attachSequence().attach(), 5s));
    const std::vector<std::string> expected =
        initFlag ? std::vector<std::string>{}
                 : std::vector<std::string>{"ensure core", "init status, init flag false", "init status done"};
    EXPECT_EQ(rec_.log, expected);
    EXPECT_TRUE(container_->read(initProvider));
  }
}

TEST_F(RootTest, AFailingTrayUpdateEndsTheSequenceAtThatStep) {
  rec_.trayFails = true;
  Make();
  // The wait succeeds although the sequence fails, because attach() reports the error and
  // completes.
  AttachAndWait();
  // Being the last entry proves that no later step ran, neither the autostart nor the window.
  EXPECT_EQ(rec_.log.back(), "update tray");
  EXPECT_FALSE(container_->read(initProvider));
}

TEST_F(RootTest, UnreadablePreferencesAskOnceAndAlwaysEndTheApplication) {
  for (bool confirm : {false, true}) {
    SCOPED_TRACE(confirm ? "confirmed" : "cancelled");
    const std::string file = dir_ + "/shared_preferences.json";
    // Written before Make() constructs the preferences. Opening the stream truncates the file, so
    // the second pass also starts from the same broken content.
    std::ofstream(file) << "{ not json";
    auto presenter = std::make_shared<testing::AnsweringPresenter>(confirm);
    globalState().SetPresenter(presenter);
    // Clears the log and the exit count of the previous pass; otherwise the wait for exactly one
    // exit would already be met or could never be.
    rec_ = Recorder{};
    Make();
    AttachAndWait();
    ASSERT_TRUE(RunLoopUntil([&] { return rec_.exits == 1; }, 5s));
    EXPECT_EQ(presenter->messages(), (std::vector<std::string>{"The cache is corrupt. Do you want to clear it?"}));
    // Confirming deletes the file and cancelling keeps it, yet both answers lead to the exit.
    EXPECT_EQ(std::filesystem::exists(file), !confirm);
    EXPECT_TRUE(container_->notifier(systemActionProvider).isExiting());
    // The next Make() replaces the preferences and the store, which this root refers to, so it has
    // to be gone by then.
    root_.reset();
  }
}

TEST_F(RootTest, SignalsStopTheSystemProxyAndRunTheExitOnce) {
  Make();
  root_->Start();
  ASSERT_TRUE(ui::testing::Wait(root_->attached(), 5s));
  rec_.log.clear();
  // raise() returns only after the handler has run in this thread, but the exit itself needs loop
  // turns, hence the wait that follows.
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_TRUE(RunLoopUntil([&] { return rec_.exits == 1; }, 5s));
  ASSERT_EQ(::raise(SIGTERM), 0);
  // A second exit that must not happen cannot be waited for, so the loop runs for a fixed time to
  // give it the chance to show.
  RunLoopFor(300ms);
  EXPECT_EQ(rec_.exits, 1) << "a signal during the exit joins it";
  EXPECT_EQ(rec_.log, (std::vector<std::string>{"stop system proxy", "stop system proxy", "stop system proxy", "exit",
                                                "stop system proxy"}));
}

TEST_F(RootTest, AChangedTestUrlReachesTheProxiesOnlyOnceInitialised) {
  Config config;
  config.appSettingProps.testUrl = "https://a.test/204";
  Make(config);
  std::vector<std::string> calls;
  RootLinks links;
  links.attach = rec_.Links(*container_);
  links.attach.initStatus = {};  // the init flag stays false until the test sets it
  links.testUrl.effectiveTestUrl = [](ui::store::Container& c) { return c.read(appSettingProvider).testUrl; };
  links.testUrl.onEffectiveTestUrlChanged = [&] {
    calls.push_back("changed to " + container_->read(appSettingProvider).testUrl);
  };
  links.testUrl.pruneStaleDelayCache = [&] { calls.push_back("prune"); };
  // The new root is built before the old one is destroyed, and the old one's destructor starts an
  // exit on the shared store. The test therefore checks its own list, not the recorder's log.
  root_ = std::make_unique<RootApplication>(*container_, *prefs_, BootDecision{}, std::move(links));
  AttachAndWait();  // the init flag is true at the end: stale delays are dropped
  // Lowered again to imitate a change that arrives before initialisation.
  container_->notifier(initProvider).setValue(false);
  auto setUrl = [&](std::string url) {
    container_->notifier(appSettingProvider).update([&](const AppSettingProps& p) {
      AppSettingProps next = p;
      next.testUrl = url;
      return next;
    });
  };
  setUrl("https://b.test/204");  // before the init flag: nothing
  container_->notifier(initProvider).setValue(true);
  container_->notifier(appSettingProvider).update([](const AppSettingProps& p) {
    AppSettingProps next = p;
    next.autoRun = !p.autoRun;  // another setting: the URL stays
    return next;
  });
  // The handler already holds the b address, although it was never reported, so only this step
  // differs from it with the flag raised. That leaves one prune from the binding and one change.
  setUrl("https://c.test/204");
  EXPECT_EQ(calls, (std::vector<std::string>{"prune", "changed to https://c.test/204"}));
}

TEST_F(RootTest, ANewSubscriptionUserAgentAppliesTheProfileAgainOnceInitialised) {
  // Read by both the store's source and the root's link, so one assignment changes what the two of
  // them see.
  std::optional<RemoteConfig> current;
  Make({}, {ui::store::OverrideWithValue(remoteConfigSourceProvider, RemoteConfigSource([&] { return current; }))});
  // What the store's holders over the remote configuration see.
  std::vector<std::optional<std::string>> seen;
  auto sub = container_->listen(remoteConfigProvider, [&](const auto*, const std::optional<RemoteConfig>& c) {
    seen.push_back(c ? std::optional<std::string>(c->subscribeUa) : std::nullopt);
  });
  std::function<void(const std::optional<RemoteConfig>&)> notify;
  int applies = 0, loads = 0, unlistened = 0;
  RootLinks links;
  links.attach = rec_.Links(*container_);
  links.attach.initStatus = {};
  links.remoteConfig.listen = [&](std::function<void(const std::optional<RemoteConfig>&)> fn) {
    notify = std::move(fn);
    return std::function<void()>([&] { ++unlistened; });
  };
  links.remoteConfig.current = [&] { return current; };
  links.remoteConfig.ensureLoaded = [&]() -> ui::Task<void> {
    ++loads;
    co_return;
  };
  links.remoteConfig.applyProfileDebounce = [&] { ++applies; };
  root_ = std::make_unique<RootApplication>(*container_, *prefs_, BootDecision{}, std::move(links));
  root_->Start();
  ASSERT_TRUE(notify) << "the root listens from its start";
  auto publish = [&](std::optional<std::string> ua) {
    // The shared value changes before the notification, because the root ignores the listener's
    // argument and asks for the current configuration again.
    current.reset();
    if (ua) {
      current.emplace();
      current->subscribeUa = *ua;
      current->document["SubscribeUa"] = *ua;
    }
    notify(current);
    RunLoopFor(5ms);  // the store's listeners hear of it in a later turn
  };
  container_->notifier(initProvider).setValue(false);
  // The listener is called directly, before the loop gets a turn to run the attach, so it meets
  // the false flag.
  publish("sub/1");  // before the init flag: the store follows, nothing applies, nothing is remembered
  EXPECT_EQ(applies, 0);
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"sub/1"}));
  ASSERT_TRUE(ui::testing::Wait(root_->attached(), 5s));
  RunLoopFor(10ms);
  EXPECT_EQ(loads, 1) << "the configuration is loaded once attached";
  container_->notifier(initProvider).setValue(true);
  // The same value as before, yet it applies, since the call made before initialisation did not
  // remember it.
  publish("sub/1");
  EXPECT_EQ(applies, 1);
  publish("  sub/1 ");  // the same once trimmed
  // No configuration ends the handler before the comparison, so the remembered value stays "sub/1"
  // and "sub/2" is the next one to differ.
  publish(std::nullopt);
  EXPECT_EQ(applies, 1);
  publish("sub/2");
  EXPECT_EQ(applies, 2);
  // Five publications give four entries, because the repeated "sub/1" did not change the store's
  // value. The store keeps the untrimmed text; only the root's comparison trims it.
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"sub/1", "  sub/1 ", std::nullopt, "sub/2"}));
  sub.reset();
  // Dropped inside the test, because its destructor calls the unlisten closure, which counts in a
  // local variable.
  root_.reset();
  EXPECT_EQ(unlistened, 1);
}

TEST(ConnectivityHandler, RestoredOnlyAfterTwoSecondsOfflineAndNeverOnTheFirstReport) {
  using R = ConnectivityResult;
  struct Case {
    const char* name;
    std::vector<std::pair<std::vector<R>, int>> reports;  // a report and the seconds before the next
    bool initFlag;
    int restored;
  };
  const std::vector<Case> cases = {
      {"back after 3 s", {{{R::none}, 3}, {{R::wifi}, 0}}, true, 1},
      {"back after 1 s", {{{R::none}, 1}, {{R::wifi}, 0}}, true, 0},
      {"first report online", {{{R::wifi}, 0}}, true, 0},
      {"init flag false", {{{R::none}, 3}, {{R::wifi}, 0}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui::store::Container container;
    container.notifier(initProvider).setValue(c.initFlag);
    auto now = std::chrono::steady_clock::now();
    int restored = 0;
    // The clock closure returns the local variable by reference capture, so moving that variable
    // moves the handler's time without any real waiting.
    ConnectivityHandler handler(container, {{}, [&] { ++restored; }, [&] { return now; }});
    for (const auto& [report, seconds] : c.reports) {
      handler.onConnectivityChanged(report);
      // Time advances after the report, so the next one sees the gap. With 3 the online report
      // finds 3 s offline and counts as restored; with 1 it falls short of the 2 s limit.
      now += std::chrono::seconds(seconds);
    }
    EXPECT_EQ(restored, c.restored);
  }
}

TEST(ConnectivityHandler, TheIpCheckCounterGrowsOnlyWhileTheVpnPresenceStays) {
  using R = ConnectivityResult;
  ui::store::Container container;
  ConnectivityHandler handler(container, {});
  // The handler starts with no VPN, so a first report without one already counts as unchanged and
  // takes the counter to 1.
  handler.onConnectivityChanged({R::wifi});
  EXPECT_EQ(container.read(checkIpNumProvider), 1);
  handler.onConnectivityChanged({R::wifi, R::vpn});
  EXPECT_EQ(container.read(checkIpNumProvider), 1);
  // The network type changes but the VPN stays, so the counter grows to 2; the reports where the
  // VPN appears or disappears leave it alone.
  handler.onConnectivityChanged({R::ethernet, R::vpn});
  EXPECT_EQ(container.read(checkIpNumProvider), 2);
  handler.onConnectivityChanged({R::ethernet});
  EXPECT_EQ(container.read(checkIpNumProvider), 2);
}

}  // namespace
}  // namespace zelk::app
