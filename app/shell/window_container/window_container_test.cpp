// The window container over a desktop without a display: geometry saves, the close and exit
// paths, foreground and background, and the start-at-login follow-up.
#include "app/shell/window_container/window_container.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/actions/setup/setup_action.h"
#include "app/actions/system/system_action.h"
#include "app/common/async/testing.h"
#include "app/common/schedule/debouncer.h"
#include "app/providers/config_state.h"
#include "app/providers/shell_triggers.h"
#include "app/window/fake_window_manager.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;
using zelk::app::testing::FakeWindowManager;

// The window, the store with a recording desktop shell, and the container between them.
class WindowContainerTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(Config{}); }
  // The container goes before the store it listens to. The two debounced calls are cancelled last,
  // so that nothing still waiting under these tags runs later against a fixture that is gone.
  void TearDown() override {
    container_.reset();
    store_.reset();
    ui::debouncer().cancel(ui::FunctionTag::autoLaunch);
    ui::debouncer().cancel(ui::FunctionTag::savePreferences);
  }

  // A test may call this again for another configuration. The old container and store go first,
  // because the container's links hold a raw pointer to window_, which is replaced further down.
  // The fake window manager stays the same across builds.
  void Build(Config config) {
    container_.reset();
    store_.reset();
    auto shell = std::make_shared<SystemShell>();
    auto done = [] { return ui::MakeReadyFuture(ui::Result<void>{}); };
    // The comma expression logs the call before it yields the ready future, so log_ keeps the
    // order in which the shell was called.
    shell->back = [this, done] { return log_.push_back("back"), done(); };
    shell->hideWindow = [this, done] { return log_.push_back("hide"), done(); };
    shell->updateTray = [this, done](ui::store::Container&) { return log_.push_back("tray"), done(); };
    shell->saveConfig = [this](Config) { return log_.push_back("save"), ui::MakeReadyFuture(true); };
    shell->forceExit = [this] { log_.push_back("exit"); };
    auto overrides = buildConfigOverrides(config);
    overrides.push_back(ui::store::OverrideWithValue(systemShellProvider, std::shared_ptr<const SystemShell>(shell)));
    store_ = std::make_unique<ui::store::Container>(std::move(overrides));
    window_ = std::make_unique<Window>(wm_, WindowHooks{});
    WindowContainerLinks links;
    links.window = window_.get();
    links.updateAutoLaunch = [this](bool on) { auto_launch_calls_.push_back(on); };
    links.pauseRendering = [this] { log_.push_back("pause"); };
    links.resumeRendering = [this] { log_.push_back("resume"); };
    container_ = std::make_unique<WindowContainer>(*store_, *wm_, std::move(links));
    // Counting starts only once the container stands, so a second Build begins again from zero.
    stores_ = 0;
    geometry_sub_ = store_->listen(windowSettingProvider, [this](const WindowProps*, const WindowProps&) {
      ++stores_;
      last_store_ = ui::Clock::now();
    });
  }

  bool Focused() { return store_->read(desktopWindowFocusedProvider); }
  bool LowPower() { return store_->notifier(setupActionProvider).lowPowerMode(); }
  bool Logged(const std::string& what) { return std::find(log_.begin(), log_.end(), what) != log_.end(); }
  void SetAutoLaunch(bool on) {
    // The update starts from a copy of the current setting, so autoLaunch is the one field that
    // can differ.
    store_->notifier(appSettingProvider).update([on](const AppSettingProps& p) {
      AppSettingProps next = p;
      next.autoLaunch = on;
      return next;
    });
  }

  std::shared_ptr<FakeWindowManager> wm_ = std::make_shared<FakeWindowManager>();
  std::unique_ptr<ui::store::Container> store_;
  std::unique_ptr<Window> window_;
  std::unique_ptr<WindowContainer> container_;
  ui::store::Subscription geometry_sub_;
  std::vector<std::string> log_;
  std::vector<bool> auto_launch_calls_;
  // Geometry saves since the last Build or the last reset by a test.
  int stores_ = 0;
  ui::TimePoint last_store_{};
};

// Ten events 30 ms apart take about 300 ms, well over the capture delay of 120 ms, while each gap
// stays below it. A delay counted from the first event would save in the middle of the drag; only
// one that restarts with each event gives a single save.
TEST_F(WindowContainerTest, ADragEndsInOneStoredGeometryAfterItsLastMove) {
  wm_->bounds = {0, 0, 900, 700};
  ui::TimePoint lastMove;
  for (int i = 0; i < 10; ++i) {
    wm_->Fire(i % 2 ? WindowEvent::move : WindowEvent::resize);
    lastMove = ui::Clock::now();
    RunLoopFor(30ms);
  }
  ASSERT_TRUE(RunLoopUntil([&] { return stores_ > 0; }, 5s));
  // Long enough for a second capture to show itself, since 300 ms exceeds the delay of 120 ms.
  RunLoopFor(300ms);
  EXPECT_EQ(stores_, 1);
  // One read shows that the burst holds back the query of the bounds too, not just the save.
  EXPECT_EQ(wm_->boundsReads, 1);
  EXPECT_GE(last_store_ - lastMove, WindowContainer::kGeometryCaptureDelay);
  EXPECT_EQ(store_->read(windowSettingProvider).width, 900);
  EXPECT_EQ(store_->read(windowSettingProvider).height, 700);
}

TEST_F(WindowContainerTest, MaximisingOrGoingFullScreenDropsAPendingOrRunningCapture) {
  // In the first three cases the second event comes while the capture delay still runs, so the
  // bounds are never read. In the last one the read takes 100 ms and has already been counted when
  // the window is maximised, so one read is expected but its result must not be stored.
  struct Case {
    const char* what;
    ui::Duration boundsDelay;
    bool waitForTheRead;
    WindowEvent then;
  } cases[] = {
      {"maximise right after a resize", {}, false, WindowEvent::maximize},
      {"full screen right after a resize", {}, false, WindowEvent::enterFullScreen},
      {"minimise right after a resize", {}, false, WindowEvent::minimize},
      {"maximised while the capture reads", 100ms, true, WindowEvent::maximize},
  };
  for (const auto& c : cases) {
    wm_->boundsDelay = c.boundsDelay;
    wm_->boundsReads = 0;
    stores_ = 0;
    wm_->Fire(WindowEvent::resize);
    if (c.waitForTheRead) ASSERT_TRUE(RunLoopUntil([&] { return wm_->boundsReads == 1; }, 5s)) << c.what;
    wm_->Fire(c.then);
    // Covers the slowest case, 120 ms of delay and 100 ms of reading, with time to spare.
    RunLoopFor(400ms);
    EXPECT_EQ(stores_, 0) << c.what;
    EXPECT_EQ(wm_->boundsReads, c.waitForTheRead ? 1 : 0) << c.what;
  }
  // Leaving the maximised state saves the normal geometry again.
  wm_->boundsDelay = {};
  wm_->Fire(WindowEvent::unmaximize);
  EXPECT_TRUE(RunLoopUntil([&] { return stores_ == 1; }, 5s));
}

TEST_F(WindowContainerTest, ClosingHidesWithMinimizeOnExitAndExitsOtherwise) {
  // The wanted entries are in order: hiding saves the preferences, sends the window back and then
  // updates the tray, while a real exit reaches none of these and ends in the shell's exit.
  struct Case {
    bool minimizeOnExit;
    std::vector<std::string> want;
  } cases[] = {
      {true, {"save", "back", "tray"}},
      {false, {"exit"}},
  };
  for (const auto& c : cases) {
    Config config;
    config.appSettingProps.minimizeOnExit = c.minimizeOnExit;
    log_.clear();
    Build(config);
    wm_->Fire(WindowEvent::close);
    ASSERT_TRUE(RunLoopUntil([&] { return Logged(c.want.back()); }, 5s)) << c.minimizeOnExit;
    // The wait above ends at the last wanted entry; this one gives a surplus call time to appear.
    RunLoopFor(50ms);
    // Entries such as pause or resume are left out, because only the close and exit steps are
    // compared.
    std::vector<std::string> seen;
    for (const auto& l : log_)
      if (l == "save" || l == "back" || l == "tray" || l == "exit") seen.push_back(l);
    EXPECT_EQ(seen, c.want) << c.minimizeOnExit;
    EXPECT_EQ(store_->notifier(systemActionProvider).isExiting(), !c.minimizeOnExit);
  }
}

TEST_F(WindowContainerTest, FocusBlurAndMinimiseSwitchForegroundAndBackground) {
  wm_->Fire(WindowEvent::blur);
  EXPECT_FALSE(Focused());
  EXPECT_TRUE(LowPower());
  wm_->Fire(WindowEvent::focus);
  EXPECT_TRUE(Focused());
  EXPECT_FALSE(LowPower());
  // The whole log is compared, so a mere change of focus must neither save nor touch the tray.
  EXPECT_EQ(log_, (std::vector<std::string>{"pause", "resume"}));

  log_.clear();
  wm_->Fire(WindowEvent::minimize);
  EXPECT_FALSE(Focused());
  EXPECT_TRUE(LowPower());
  // The tray follows at once, the preferences once the burst has settled.
  ASSERT_TRUE(RunLoopUntil([&] { return Logged("tray"); }, 5s));
  EXPECT_FALSE(Logged("save"));
  ASSERT_TRUE(RunLoopUntil([&] { return Logged("save"); }, 5s));
  wm_->Fire(WindowEvent::restore);
  EXPECT_TRUE(Focused());
  EXPECT_TRUE(RunLoopUntil([&] { return stores_ == 1; }, 5s)) << "a restore saves the geometry";

  // Activation brings the window up.
  wm_->Fire(WindowEvent::activate);
  EXPECT_TRUE(RunLoopUntil([&] { return wm_->visible; }, 5s));
}

TEST_F(WindowContainerTest, DuringTheExitOnlyTheGeometryStillFollowsTheWindow) {
  wm_->Fire(WindowEvent::shouldTerminate);
  ASSERT_TRUE(store_->notifier(systemActionProvider).isExiting());
  ASSERT_TRUE(RunLoopUntil([&] { return Logged("exit"); }, 5s));
  // Drops the calls made up to here, so that the check for emptiness below sees only what the
  // activation causes.
  wm_->calls.clear();
  log_.clear();
  wm_->Fire(WindowEvent::blur);
  // The flag was true before the blur and stays so, because a blur is ignored during the exit.
  EXPECT_TRUE(Focused());
  wm_->Fire(WindowEvent::activate);
  RunLoopFor(50ms);
  EXPECT_TRUE(wm_->calls.empty());
  // The blur left the flag true, so the false read below comes from the minimising, which still
  // clears it. The tray update that normally goes with it must not happen.
  wm_->Fire(WindowEvent::minimize);
  wm_->Fire(WindowEvent::restore);
  EXPECT_FALSE(Focused()) << "a restore during the exit does not come to the foreground";
  EXPECT_TRUE(RunLoopUntil([&] { return stores_ == 1; }, 5s));
  EXPECT_FALSE(Logged("tray"));
}

// The pauses of 100 ms are too short for the follow-up to run, so four changes are pending as one.
// The call carries the value at the end, false, and not the true it began with.
TEST_F(WindowContainerTest, QuickAutoLaunchTogglesEndInOneCallWithTheLastValue) {
  SetAutoLaunch(true);
  RunLoopFor(100ms);
  SetAutoLaunch(false);
  RunLoopFor(100ms);
  SetAutoLaunch(true);
  SetAutoLaunch(false);
  ASSERT_TRUE(RunLoopUntil([&] { return !auto_launch_calls_.empty(); }, 5s));
  // Leaves time for a second, late call, which would make the list longer than one.
  RunLoopFor(700ms);
  EXPECT_EQ(auto_launch_calls_, std::vector<bool>{false});
  // Other setting changes leave start-at-login alone.
  store_->notifier(appSettingProvider).update([](const AppSettingProps& p) {
    AppSettingProps next = p;
    next.minimizeOnExit = !p.minimizeOnExit;
    return next;
  });
  RunLoopFor(700ms);
  EXPECT_EQ(auto_launch_calls_.size(), 1u);
}

TEST_F(WindowContainerTest, ADisposedContainerNoLongerListens) {
  // Starts a capture delay, so that dispose finds one pending and has to drop it.
  wm_->Fire(WindowEvent::resize);
  container_->dispose();
  EXPECT_FALSE(wm_->hasListeners());
  SetAutoLaunch(true);
  wm_->Fire(WindowEvent::blur);
  // Outlasts both the capture delay and the wait for the start-at-login follow-up, so the counts
  // below would show either of them.
  RunLoopFor(800ms);
  EXPECT_EQ(stores_, 0);
  EXPECT_TRUE(Focused());
  EXPECT_TRUE(auto_launch_calls_.empty());
  // A second call must do no harm.
  container_->dispose();
}

}  // namespace
}  // namespace zelk::app
