/*
 * Runs the action in a store container against a fake desktop whose hooks write their names to a
 * log. Comparing that log with one expected sequence checks the order and the number of calls at
 * once, also when a hook hangs or a save is still pending. Further tests cover the window's close
 * button, the toggles, the control server's secret and the local address lookup. The hooks point
 * into the desktop object, so each test declares it before the container and lets it go last.
 */
#include "app/actions/system/system_action.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/schedule/debouncer.h"
#include "app/providers/config_state.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;

// A desktop that records what the action asks of it; each part answers at once unless it is
// told to hang.
struct FakeDesktop {
  std::vector<std::string> log;
  bool hangSystemProxy = false;
  bool hangCore = false;
  bool hangGeometry = false;
  bool withTray = true;
  // The hanging hooks add a completer with each call, so back() is the latest call. The test
  // completes it to let the action go on.
  std::vector<ui::Completer<bool>> hungProxy;
  std::vector<ui::Completer<ui::Result<void>>> hungCore;
  std::vector<ui::Completer<std::optional<WindowProps>>> hungGeometry;
  // The configuration of the latest save, or empty when nothing was written.
  std::optional<Config> saved;
  int exits = 0;
  int lookups = 0;

  std::shared_ptr<const SystemShell> Shell() {
    auto s = std::make_shared<SystemShell>();
    auto done = [] { return ui::MakeReadyFuture(ui::Result<void>{}); };
    // The comma expression logs the call first and then returns a future that is already complete.
    s->hideWindow = [this, done] { return log.push_back("hide window"), done(); };
    s->closeWindow = [this, done] { return log.push_back("close window"), done(); };
    s->back = [this, done] { return log.push_back("back"), done(); };
    s->captureNormalGeometry = [this](WindowProps current) {
      log.push_back("capture geometry");
      // A recognisable width, so a test can tell the captured geometry from the one already in the
      // settings.
      current.width = 1000;
      // The flag is read at the time of the call and not when the shell is built.
      if (!hangGeometry) return ui::MakeReadyFuture(std::optional<WindowProps>(current));
      hungGeometry.emplace_back();
      return hungGeometry.back().future();
    };
    if (withTray) {
      s->updateTray = [this, done](ui::store::Container&) { return log.push_back("update tray"), done(); };
      s->shutdownTray = [this] {
        log.push_back("tray shutdown");
        return ui::Completer<ui::Result<void>>().future();  // never answers: not awaited
      };
    }
    s->disposeCoreEvents = [this] { log.push_back("dispose events"); };
    s->stopSystemProxy = [this](bool flush) {
      log.push_back(flush ? "stop system proxy, flush" : "stop system proxy");
      if (!hangSystemProxy) return ui::MakeReadyFuture(true);
      hungProxy.emplace_back();
      return hungProxy.back().future();
    };
    s->closeCore = [this, done] {
      log.push_back("close core");
      if (!hangCore) return done();
      hungCore.emplace_back();
      return hungCore.back().future();
    };
    s->saveConfig = [this](Config c) {
      log.push_back("save config");
      saved = std::move(c);
      return ui::MakeReadyFuture(true);
    };
    s->localIpAddress = [this] {
      ++lookups;
      return ui::Result<std::string>(std::string("192.0.2.7"));
    };
    s->forceExit = [this] {
      log.push_back("force exit");
      ++exits;
    };
    return s;
  }
};

// Fills the settings providers from the given configuration and puts the fake desktop in place of
// the real shell.
std::unique_ptr<ui::store::Container> ContainerFor(FakeDesktop& desktop, Config config = {}) {
  auto overrides = buildConfigOverrides(config);
  overrides.push_back(ui::store::OverrideWithValue(systemShellProvider, desktop.Shell()));
  return std::make_unique<ui::store::Container>(std::move(overrides));
}

// The proxy reset appears twice because the clean-up and the exit step both call it. The tray's
// entry is written when its hook is called, so it is there although that hook never answers.
const std::vector<std::string> kOrderedExit = {
    "hide window",  "tray shutdown", "dispose events",           "stop system proxy, flush",
    "close window", "close core",    "stop system proxy, flush", "force exit"};

TEST(SystemAction, TheOrderedExitRunsEachStepOnceAndLaterCallsJoinIt) {
  FakeDesktop desktop;
  auto c = ContainerFor(desktop);
  auto& action = c->notifier(systemActionProvider);
  EXPECT_FALSE(action.isExiting());
  auto first = action.handleExit();
  // This call brings a clean-up of its own, which the coordinator drops because the run has
  // already begun. A second "hide window" in the log would show otherwise.
  auto second = action.handleExit();
  EXPECT_TRUE(action.isExiting());
  ASSERT_TRUE(RunLoopUntil([&] { return first.IsDone() && second.IsDone(); }, 5s));
  EXPECT_TRUE(first.Value());
  EXPECT_EQ(desktop.log, kOrderedExit);
  EXPECT_EQ(desktop.exits, 1);
}

// The store can end while a save awaits the window's geometry (the application's end): the
// geometry that comes later ends the save without touching the action it belonged to.
TEST(SystemAction, ASaveTheStoreEndsUnderFinishesWithoutItsAction) {
  FakeDesktop desktop;
  desktop.hangGeometry = true;
  auto c = ContainerFor(desktop);
  // Started by the test and not in the action's own scope, so the end of the container does not
  // cancel it. It stays suspended until the geometry arrives.
  ui::Future<ui::Result<void>> save = ui::Start(c->notifier(systemActionProvider).savePreferences());
  ASSERT_TRUE(RunLoopUntil([&] { return !desktop.hungGeometry.empty(); }, 5s));
  ASSERT_FALSE(save.IsDone());
  // Destroys the action while its save is suspended. The completer belongs to the desktop and can
  // still be completed afterwards.
  c.reset();
  desktop.hungGeometry.front().Complete(WindowProps{});
  ASSERT_TRUE(RunLoopUntil([&] { return save.IsDone(); }, 5s)) << "the caller was never answered";
  EXPECT_FALSE(save.Value());
  EXPECT_FALSE(desktop.saved.has_value()) << "nothing is written for an action that ended";
}

TEST(SystemAction, TheExitWritesAPendingPreferencesSaveFirst) {
  FakeDesktop desktop;
  auto c = ContainerFor(desktop);
  auto& action = c->notifier(systemActionProvider);
  // A setting changed just before the exit: its save still waits in the debouncer.
  c->notifier(appSettingProvider).update([](const AppSettingProps& s) {
    AppSettingProps next = s;
    next.minimizeOnExit = true;
    return next;
  });
  bool lateSave = false;
  // Stands in for the pending save. With a delay of ten minutes it cannot fire during the test, so
  // a recorded save can only come from the exit itself.
  ui::debouncer().call(
      ui::FunctionTag::savePreferences, [&] { lateSave = true; }, 10min);
  auto done = action.handleExit();
  ASSERT_TRUE(RunLoopUntil([&] { return done.IsDone(); }, 5s));
  std::vector<std::string> expected = kOrderedExit;
  // The write belongs directly after "hide window", which is entry 0, and before the tray and the
  // proxy are dealt with.
  expected.insert(expected.begin() + 1, "save config");
  EXPECT_EQ(desktop.log, expected);
  ASSERT_TRUE(desktop.saved);
  EXPECT_TRUE(desktop.saved->appSettingProps.minimizeOnExit) << "the change reached the preferences";
  EXPECT_FALSE(ui::debouncer().isPending(ui::FunctionTag::savePreferences)) << "it is not written twice";
  EXPECT_FALSE(lateSave);
}

TEST(SystemAction, HangingStepsAreLeftAtTheirLimits) {
  struct Case {
    const char* name;
    bool hangProxy, hangCore;
    ui::Duration atLeast;
  };
  // One hook hangs in each round, and the time measured has to reach at least the limit of that
  // step.
  for (const Case& k : {Case{"desktop proxy reset", true, false, SystemAction::kSystemProxyLimit},
                        Case{"core close", false, true, SystemAction::kCloseCoreLimit}}) {
    SCOPED_TRACE(k.name);
    FakeDesktop desktop;
    desktop.hangSystemProxy = k.hangProxy;
    desktop.hangCore = k.hangCore;
    auto c = ContainerFor(desktop);
    auto& action = c->notifier(systemActionProvider);
    const auto start = ui::Clock::now();
    auto done = action.handleExit();
    // The second desktop proxy reset hangs too when the first did: the exit step waits for it.
    ASSERT_TRUE(RunLoopUntil([&] { return desktop.log.size() >= 7; }, 5s));
    EXPECT_GE(ui::Clock::now() - start, k.atLeast);
    // The extra second allows for a slow machine while still catching a wait that ignores its
    // limit.
    EXPECT_LT(ui::Clock::now() - start, k.atLeast + 1s);
    if (k.hangProxy) {
      EXPECT_EQ(desktop.log.back(), "stop system proxy, flush") << "the exit step resets the desktop again";
      // The first reset was given up at its limit and its completer is left open. The latest one
      // belongs to the exit step, which goes on only when it is answered.
      desktop.hungProxy.back().Complete(true);
    }
    ASSERT_TRUE(RunLoopUntil([&] { return done.IsDone(); }, 5s));
    // A hanging hook logs its name before it waits, so the sequence is the same as for a smooth
    // exit.
    EXPECT_EQ(desktop.log, kOrderedExit);
    EXPECT_EQ(desktop.exits, 1);
  }
}

TEST(SystemAction, WithoutWindowTrayOrSystemProxyTheExitStillEnds) {
  FakeDesktop desktop;
  // Only forceExit is set, so each other step of the exit finds no hook and ends at once.
  auto shell = std::make_shared<SystemShell>();
  shell->forceExit = [&] { ++desktop.exits; };
  ui::store::Container c(
      {ui::store::OverrideWithValue(systemShellProvider, std::shared_ptr<const SystemShell>(shell))});
  auto& action = c.notifier(systemActionProvider);
  auto tray = ui::testing::RunSync(action.updateTray(), 1s);
  ASSERT_TRUE(tray && *tray) << "no tray: nothing to do";
  auto done = action.handleExit();
  ASSERT_TRUE(RunLoopUntil([&] { return done.IsDone(); }, 5s));
  EXPECT_EQ(desktop.exits, 1);
}

TEST(SystemAction, CloseHidesAndSavesWhenMinimizeOnExitElseExits) {
  for (bool minimize : {true, false}) {
    SCOPED_TRACE(minimize ? "minimize on exit" : "exit");
    FakeDesktop desktop;
    Config config;
    config.appSettingProps.minimizeOnExit = minimize;
    auto c = ContainerFor(desktop, config);
    auto& action = c->notifier(systemActionProvider);
    // Without minimizeOnExit this waits for the whole ordered exit, so the log is complete when
    // the call returns.
    auto closed = ui::testing::RunSync(action.handleClose(), 5s);
    ASSERT_TRUE(closed && *closed);
    if (minimize) {
      // The save comes before the window goes to the background, and the geometry is captured
      // before the save.
      EXPECT_EQ(desktop.log, (std::vector<std::string>{"capture geometry", "save config", "back"}));
      EXPECT_FALSE(action.isExiting());
      ASSERT_TRUE(desktop.saved);
      EXPECT_EQ(desktop.saved->windowProps.width, 1000) << "the captured geometry is what gets saved";
    } else {
      EXPECT_EQ(desktop.log, kOrderedExit);
      EXPECT_TRUE(action.isExiting());
    }
  }
}

TEST(SystemAction, TheTogglesNegateOneFieldEach) {
  FakeDesktop desktop;
  auto c = ContainerFor(desktop);
  auto& action = c->notifier(systemActionProvider);
  // The starting values are read and not assumed, so the test holds whatever the defaults are.
  const bool tun = c->read(patchVortaConfigProvider).tun.enable;
  const bool proxy = c->read(networkSettingProvider).systemProxy;
  const bool autoLaunch = c->read(appSettingProvider).autoLaunch;
  // The listener keeps the settings providers alive between the toggles and the reads.
  auto keep = c->listen(configProvider, [](const Config*, const Config&) {});
  action.updateTun();
  action.updateSystemProxy();
  action.updateAutoLaunch();
  EXPECT_EQ(c->read(patchVortaConfigProvider).tun.enable, !tun);
  EXPECT_EQ(c->read(networkSettingProvider).systemProxy, !proxy);
  EXPECT_EQ(c->read(appSettingProvider).autoLaunch, !autoLaunch);
  // The container started from a default configuration, so the expected value is the default with
  // three fields flipped. Comparing the whole object exposes a toggle that changes anything else.
  Config expected;
  expected.patchVortaConfig.tun.enable = !tun;
  expected.networkProps.systemProxy = !proxy;
  expected.appSettingProps.autoLaunch = !autoLaunch;
  EXPECT_EQ(c->read(configProvider), expected) << "every other field is kept";
}

TEST(SystemAction, OpeningTheControlServerDrawsItsSecretOnce) {
  // Two rounds with separate containers each start without a secret, so the two values can be
  // compared at the end.
  std::string drawn[2];
  for (auto& secret : drawn) {
    FakeDesktop desktop;
    auto c = ContainerFor(desktop);
    auto& action = c->notifier(systemActionProvider);
    auto keep = c->listen(configProvider, [](const Config*, const Config&) {});
    ASSERT_EQ(c->read(patchVortaConfigProvider).externalControllerSecret, "");
    action.updateExternalController();
    const auto& open = c->read(patchVortaConfigProvider);
    EXPECT_EQ(open.externalController, ExternalControllerStatus::open);
    // Copied here because open refers to the provider's state, which the next toggle changes.
    secret = open.externalControllerSecret;
    EXPECT_EQ(secret.size(), static_cast<size_t>(SystemAction::kExternalControllerSecretLength));
    EXPECT_TRUE(std::ranges::all_of(secret, [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); }));
    action.updateExternalController();
    EXPECT_EQ(c->read(patchVortaConfigProvider).externalController, ExternalControllerStatus::close);
    // The third toggle opens the server again. The secret is no longer empty, so no new one may be
    // drawn.
    action.updateExternalController();
    EXPECT_EQ(c->read(patchVortaConfigProvider).externalControllerSecret, secret) << "kept while the app runs";
  }
  // A constant secret would pass all the checks inside the loop and fail only here.
  EXPECT_NE(drawn[0], drawn[1]);
}

TEST(SystemAction, ALaterLocalAddressLookupSupersedesAnEarlierOne) {
  FakeDesktop desktop;
  auto c = ContainerFor(desktop);
  auto& action = c->notifier(systemActionProvider);
  // Gives the first call something to clear, so that clearing shows up as a change.
  c->notifier(localIpProvider).setValue(std::string("old"));
  std::vector<std::optional<std::string>> seen;
  auto sub = c->listen(localIpProvider, [&](const auto*, const std::optional<std::string>& v) { seen.push_back(v); });
  auto first = ui::Start(action.updateLocalIp());
  // Shorter than the 300 ms delay of the lookup, so the second call takes over while the first is
  // still waiting.
  RunLoopFor(100ms);
  auto second = ui::Start(action.updateLocalIp());
  ASSERT_TRUE(RunLoopUntil([&] { return first.IsDone() && second.IsDone(); }, 5s));
  // Both calls clear the address, but the second finds it already empty and the listener hears of
  // no change. That leaves one empty value and one address.
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{std::nullopt, std::string("192.0.2.7")}));
  // The superseded call returns before it reaches the lookup, so the hook runs once.
  EXPECT_EQ(desktop.lookups, 1);
}

}  // namespace
}  // namespace zelk::app
