// The application state manager over the real store and a scripted core: Wi-Fi suspension of
// the listeners, address checks, preference saves, group refreshes, the return to the front
// and the hover wake-up.
#include "app/shell/app_state_manager/app_state_manager.h"

#include <gtest/gtest.h>

#include "app/actions/proxies/fake_core_testing.h"
#include "app/actions/system/system_shell.h"
#include "app/actions/view/theme_action.h"
#include "app/common/schedule/debouncer.h"
#include "app/database/database_testing.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"
#include "app/providers/network_detection.h"
#include "app/providers/shell_state.h"
#include "app/providers/shell_triggers.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeCore;
using ui::store::OverrideWithValue;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;

// Holds the last registered observer in a public field, so that a test plays a platform event by
// calling the observer directly.
class FakeBinding : public AppBinding {
 public:
  void addObserver(AppBindingObserver* o) override { observer = o; }
  void removeObserver(AppBindingObserver* o) override {
    // A removal by another object leaves the registered observer in place.
    if (observer == o) observer = nullptr;
  }
  AppBindingObserver* observer = nullptr;
};

// The core's scripted answer to getProxies: one selector, "Pick", with the single member "A". It
// comes out as exactly one group in the store, which the sorting test counts.
const Json kOneGroup = {{"proxies",
                         {{"Pick", {{"name", "Pick"}, {"type", "Selector"}, {"all", {"A"}}, {"now", "A"}}},
                          {"A", {{"name", "A"}, {"type", "Http"}}}}},
                        {"all", {"Pick"}}};

class AppStateManagerTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The debouncer is shared by the whole process, so a call still waiting from an earlier test
    // could fire into this one and spoil its counts.
    for (auto tag : {ui::FunctionTag::suspend, ui::FunctionTag::savePreferences, ui::FunctionTag::updateGroups})
      ui::debouncer().cancel(tag);
    core_->Answer(CoreMethod::startListener, std::optional<Json>(Json(true)));
    core_->Answer(CoreMethod::stopListener, std::optional<Json>(Json(true)));
    core_->Answer(CoreMethod::getProxies, std::optional<Json>(kOneGroup));
    controller_ = testing::FakeController(core_);
    MakeStore(WifiSsidPermission::granted);
  }
  // A fresh store (and no manager yet) with the given Wi-Fi permission.
  void MakeStore(WifiSsidPermission permission) {
    // The manager was built on the old store, so it has to go before that store does.
    manager_.reset();
    store_.reset();
    auto shell = std::make_shared<SystemShell>();
    // Saving and updating the tray are replaced by counters that answer at once with success, so
    // the tests can tell one call from two.
    shell->saveConfig = [this](Config) {
      ++saves_;
      return ui::MakeReadyFuture(true);
    };
    shell->updateTray = [this](ui::store::Container&) {
      ++tray_updates_;
      return ui::MakeReadyFuture(ui::Result<void>{});
    };
    // The permission is fixed by an override when the store is made; a test that needs another
    // permission therefore makes a new store.
    store_ = std::make_unique<ui::store::Container>(std::vector<ui::store::Override>{
        OverrideWithValue(databaseProvider, &Db()), OverrideWithValue(coreHandlerProvider, controller_.get()),
        OverrideWithValue(systemShellProvider, std::shared_ptr<const SystemShell>(shell)),
        OverrideWithValue(locationPermissionsProvider, permission)});
  }
  void TearDown() override {
    manager_.reset();
    store_.reset();
    // The links are static and may hold a lambda over a finished test's local variables, so they
    // are cleared for the next test.
    NetworkDetection::SetLinks({});
    DatabaseTest::TearDown();
  }
  // Builds the manager on first use. A test can thus set up the store beforehand and choose when
  // the manager starts to listen.
  AppStateManager& Manager() {
    if (!manager_) {
      AppStateManagerLinks links;
      links.startIpCheck = [this] { ++ip_checks_; };
      links.tryCheckIp = [this] { ++tried_ip_checks_; };
      links.resumeRender = [this] { ++render_resumes_; };
      // Time comes from a field, so a test moves the clock by adding to it instead of waiting.
      links.now = [this] { return now_; };
      manager_ = std::make_unique<AppStateManager>(*store_, &binding_, std::move(links));
    }
    return *manager_;
  }
  // A run time that is present means running, even when it is 0; none means stopped.
  void SetRunning(bool running) {
    store_->notifier(runTimeProvider).setValue(running ? std::optional<int64_t>(0) : std::nullopt);
  }
  void JoinWifi(std::optional<std::string> ssid) { store_->notifier(currentSSIDProvider).setValue(std::move(ssid)); }
  // Counts the calls since the fixture was made; MakeStore does not reset them, as the core stays
  // the same.
  size_t Calls(CoreMethod m) const { return core_->CallsOf(m).size(); }

  std::shared_ptr<FakeCore> core_ = std::make_shared<FakeCore>();
  std::unique_ptr<CoreController> controller_;
  std::unique_ptr<ui::store::Container> store_;
  FakeBinding binding_;
  std::unique_ptr<AppStateManager> manager_;
  int saves_ = 0, tray_updates_ = 0, ip_checks_ = 0, tried_ip_checks_ = 0, render_resumes_ = 0;
  ui::TimePoint now_ = ui::Clock::now();
};

TEST_F(AppStateManagerTest, ObservesTheBindingUntilDisposed) {
  Manager();
  EXPECT_EQ(binding_.observer, manager_.get());
  manager_->dispose();
  // The second call checks that disposing twice does no harm.
  manager_->dispose();
  EXPECT_EQ(binding_.observer, nullptr);
  EXPECT_FALSE(manager_->mounted());
}

TEST_F(AppStateManagerTest, AnExcludedWifiWhileRunningStopsTheListenersThenStartsThemOnLeaving) {
  store_->notifier(excludeSSIDsProvider).setValue({"office"});
  SetRunning(true);
  Manager();
  // The trigger is a running counter, so the test compares against its value at the start rather
  // than against zero.
  const int64_t checks = store_->read(checkIpNumProvider);
  const auto joined = ui::Clock::now();
  JoinWifi("office");
  ASSERT_TRUE(RunLoopUntil([&] { return Calls(CoreMethod::stopListener) == 1; }, 5s));
  // The stop must be held back after the network changes, not sent at once; this lower bound fails
  // if the delay is lost.
  EXPECT_GE(ui::Clock::now() - joined, 550ms);
  // Each switch of the listeners also asks for a new address check: the counter stands at checks +
  // 1 after the stop and at checks + 2 after the start.
  EXPECT_TRUE(RunLoopUntil([&] { return store_->read(checkIpNumProvider) == checks + 1; }, 2s));
  JoinWifi("home");
  ASSERT_TRUE(RunLoopUntil([&] { return Calls(CoreMethod::startListener) == 1; }, 5s));
  EXPECT_TRUE(RunLoopUntil([&] { return store_->read(checkIpNumProvider) == checks + 2; }, 2s));
  EXPECT_EQ(Calls(CoreMethod::stopListener), 1u);
}

TEST_F(AppStateManagerTest, AQuickSwitchBackAndForthMakesOneCallWithTheFinalValue) {
  store_->notifier(excludeSSIDsProvider).setValue({"office"});
  SetRunning(true);
  Manager();
  // Three changes come 200 ms apart, each before the previous one's delay has run out, so the wait
  // begins again. What counts is the last value, "office": one stop and no start.
  JoinWifi("office");
  RunLoopFor(200ms);
  JoinWifi("home");
  RunLoopFor(200ms);
  JoinWifi("office");
  ASSERT_TRUE(RunLoopUntil([&] { return Calls(CoreMethod::stopListener) == 1; }, 5s));
  // Waits longer than the delay, so that a surplus call would have arrived before the counts are
  // checked.
  RunLoopFor(800ms);
  EXPECT_EQ(Calls(CoreMethod::stopListener), 1u);
  EXPECT_EQ(Calls(CoreMethod::startListener), 0u);
}

TEST_F(AppStateManagerTest, WifiChangesWhileStoppedOrWithoutPermissionDoNothing) {
  for (bool granted : {true, false}) {
    MakeStore(granted ? WifiSsidPermission::granted : WifiSsidPermission::denied);
    store_->notifier(excludeSSIDsProvider).setValue({"office"});
    SetRunning(!granted);  // granted but stopped; running but not granted
    Manager();
    JoinWifi("office");
    RunLoopFor(800ms);
    // No name stands for having left Wi-Fi. Leaving must not start the listeners either, because
    // they were not suspended before.
    JoinWifi(std::nullopt);
    RunLoopFor(800ms);
    // The core is shared by both rounds and its calls add up, so a call made in the first round
    // would fail the second one too.
    EXPECT_EQ(Calls(CoreMethod::stopListener) + Calls(CoreMethod::startListener), 0u) << granted;
    EXPECT_FALSE(store_->read(suspendProvider));
  }
}

TEST_F(AppStateManagerTest, TheAddressCheckStartsOnlyWhenInitialisedAndTheWidgetIsShown) {
  Manager();
  store_->notifier(checkIpNumProvider).add();
  EXPECT_EQ(ip_checks_, 0);  // not initialised
  store_->notifier(initProvider).setValue(true);
  // Becoming initialised starts a check by itself, without another step of the counter.
  EXPECT_EQ(ip_checks_, 1);
  store_->notifier(checkIpNumProvider).add();
  EXPECT_EQ(ip_checks_, 2);
  store_->notifier(appSettingProvider).update([](const AppSettingProps& s) {
    AppSettingProps next = s;
    // The new list holds only the traffic widget, so nothing on the dashboard shows the address
    // and the next trigger leaves the count at 2.
    next.dashboardWidgets = {DashboardWidget::trafficUsage};
    return next;
  });
  store_->notifier(checkIpNumProvider).add();
  EXPECT_EQ(ip_checks_, 2);
}

TEST_F(AppStateManagerTest, ConfigurationChangesSaveOnceAndASortChangeRefreshesTheGroupsOnce) {
  Manager();
  // Two different sort types are set in a row. The second differs from the first whatever the
  // default is, so there is at least one real change, and both together must end in one save and
  // one refresh.
  for (auto sort : {ProxiesSortType::name, ProxiesSortType::delay}) {
    store_->notifier(proxiesStyleSettingProvider).update([sort](const ProxiesStyleProps& p) {
      ProxiesStyleProps next = p;
      next.sortType = sort;
      return next;
    });
  }
  ASSERT_TRUE(RunLoopUntil([&] { return Calls(CoreMethod::getProxies) == 1 && saves_ == 1; }, 5s));
  // Leaves time for a second save or refresh to show itself before the counts are checked again.
  RunLoopFor(800ms);
  EXPECT_EQ(Calls(CoreMethod::getProxies), 1u);
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(store_->read(groupsProvider).size(), 1u);
}

TEST_F(AppStateManagerTest, ResumingWakesRenderingThenTheTickerTheAddressCheckAndTheTrayAfterTheFrame) {
  Manager();
  // Going inactive must not wake rendering: the count is 1 after both events, and it belongs to
  // the return.
  binding_.observer->didChangeAppLifecycleState(AppLifecycleState::inactive);
  binding_.observer->didChangeAppLifecycleState(AppLifecycleState::resumed);
  EXPECT_EQ(render_resumes_, 1);
  EXPECT_EQ(tried_ip_checks_, 0);  // after the frame
  ASSERT_TRUE(RunLoopUntil([&] { return tried_ip_checks_ == 1 && tray_updates_ == 1; }, 2s));
  // A little more time on the loop would reveal a second tray update.
  RunLoopFor(50ms);
  EXPECT_EQ(tray_updates_, 1);
  // Resumed while the root goes away: nothing runs after the frame.
  binding_.observer->didChangeAppLifecycleState(AppLifecycleState::resumed);
  // The loop has not turned since the event, so the work put off until after the frame is still
  // waiting when the manager is disposed. Both counts have to stay at 1.
  manager_->dispose();
  RunLoopFor(50ms);
  EXPECT_EQ(tried_ip_checks_, 1);
  EXPECT_EQ(tray_updates_, 1);
}

// Without links the checks go to the store's network detection: its trigger starts a lookup,
// and a return to the front asks for one only while no address is shown and none runs.
TEST_F(AppStateManagerTest, WithoutLinksTheAddressChecksReachTheNetworkDetection) {
  int lookups = 0;
  // The scripted lookup counts itself and answers at once with an address from a range reserved
  // for documentation.
  NetworkDetection::SetLinks({.checkIp = [&lookups](std::shared_ptr<CancelToken>) -> ui::Task<Request::IpCheckResult> {
    ++lookups;
    co_return Request::IpCheckResult{.data = IpInfo{.ip = "203.0.113.9", .countryCode = "JP"}};
  }});
  auto held = store_->listen(networkDetectionProvider, [](const auto*, const auto&) {});
  // Built directly, because Manager() would pass links that only count and the network detection
  // would not be reached.
  manager_ = std::make_unique<AppStateManager>(*store_, &binding_);
  store_->notifier(initProvider).setValue(true);
  ASSERT_TRUE(RunLoopUntil([&] { return store_->read(networkDetectionProvider).ipInfo.has_value(); }, 3s));
  EXPECT_EQ(lookups, 1);

  binding_.observer->didChangeAppLifecycleState(AppLifecycleState::resumed);  // an address is shown
  // Waits past the detection's own delay; a lookup wrongly asked for would have been counted by
  // then.
  RunLoopFor(NetworkDetection::kDebounce + 200ms);
  EXPECT_EQ(lookups, 1);
  // Puts the detection back to no address and no lookup running, the state in which a return to
  // the front asks again, so lookups goes from 1 to 2.
  store_->notifier(networkDetectionProvider)
      .setValue(NetworkDetectionState{.isLoading = false, .ipInfo = std::nullopt});
  binding_.observer->didChangeAppLifecycleState(AppLifecycleState::resumed);
  ASSERT_TRUE(RunLoopUntil([&] { return lookups == 2; }, 3s));
}

TEST_F(AppStateManagerTest, HoverWakesRenderingAtMostEvery200MsWhileFocused) {
  Manager();
  const ui::TimePoint start = now_;
  // Each step moves the clock, sets the focus and hovers once. The hovers fall at 0, 100, 199,
  // 200, 700 and 700 ms. Rendering wakes at 0 and again at 200, exactly 200 ms later; at 700 the
  // unfocused hover does nothing, while the focused one wakes it for the third time.
  struct Step {
    ui::Duration advance;
    bool focused;
    int resumes;
  } steps[] = {{0ms, true, 1}, {100ms, true, 1}, {99ms, true, 1}, {1ms, true, 2}, {500ms, false, 2}, {0ms, true, 3}};
  for (const auto& s : steps) {
    now_ += s.advance;
    // The focus is set before the hover because the hover is judged by the focus at that moment.
    store_->notifier(desktopWindowFocusedProvider).setFocused(s.focused);
    manager_->onPointerHover();
    // On failure the message gives the milliseconds since the start, which tells the steps apart.
    EXPECT_EQ(render_resumes_, s.resumes)
        << std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start).count();
  }
}

TEST_F(AppStateManagerTest, BrightnessChangesReachTheStore) {
  // These links are static as well; the empty ones at the end take the scripted brightness away
  // from later tests.
  ThemeAction::SetLinks({.platformBrightness = [] { return Brightness::light; }});
  Manager();
  binding_.observer->didChangePlatformBrightness();
  EXPECT_TRUE(RunLoopUntil([&] { return store_->read(systemBrightnessProvider) == Brightness::light; }, 2s));
  ThemeAction::SetLinks({});
}

}  // namespace
}  // namespace zelk::app
