// The derived states that the system proxy control and the tray follow.
#include <gtest/gtest.h>

#include "app/providers/config_state.h"
#include "app/providers/shell_state.h"

namespace zelk::app {
namespace {

using ui::store::Container;

// Starts from a copy of the present settings, so the bypass list keeps its default, which the
// guard test compares against.
void SetNetwork(Container& c, bool systemProxy, bool guard, int64_t duration) {
  c.notifier(networkSettingProvider).update([&](const NetworkProps& n) {
    NetworkProps next = n;
    next.systemProxy = systemProxy;
    next.enableProxyGuard = guard;
    next.proxyGuardDuration = duration;
    return next;
  });
}

TEST(ShellState, ProxyGuardRunsOnlyWhileRunningWithSystemProxyAndGuardAndClampsItsInterval) {
  // An empty interval means that no parameters are expected. The first three rows test the
  // clamping at both ends and in between; each of the last three turns off one of the conditions.
  struct Case {
    bool running, systemProxy, guard;
    int64_t duration;
    std::optional<int64_t> interval;
  } cases[] = {
      {true, true, true, 3, 5},    {true, true, true, 1000, 600}, {true, true, true, 42, 42},
      {false, true, true, 30, {}}, {true, false, true, 30, {}},   {true, true, false, 30, {}},
  };
  for (const auto& k : cases) {
    Container c;
    // Running is expressed through the run time: a value means running, none means stopped.
    c.notifier(runTimeProvider).setValue(k.running ? std::optional<int64_t>(1) : std::nullopt);
    SetNetwork(c, k.systemProxy, k.guard, k.duration);
    const auto& params = c.read(proxyGuardParamsProvider);
    // Must stop the test on a mismatch, because the interval is dereferenced below whenever
    // parameters are present.
    ASSERT_EQ(params.has_value(), k.interval.has_value()) << k.duration;
    if (!params) continue;
    EXPECT_EQ(params->intervalSeconds, *k.interval);
    EXPECT_EQ(params->port, c.read(patchVortaConfigProvider).mixedPort);
    EXPECT_EQ(params->bypassDomain, NetworkProps::DefaultBypassDomain());
  }
}

TEST(ShellState, SuspensionNeedsAGrantedPermissionAndAnExcludedNonEmptyWifiName) {
  // The rows vary one thing at a time against the first: the permission, another name, an empty
  // name, no name, and a different letter case.
  struct Case {
    WifiSsidPermission permission;
    std::optional<std::string> ssid;
    bool suspended;
  } cases[] = {
      {WifiSsidPermission::granted, "office", true},      {WifiSsidPermission::denied, "office", false},
      {WifiSsidPermission::granted, "home", false},       {WifiSsidPermission::granted, "", false},
      {WifiSsidPermission::granted, std::nullopt, false}, {WifiSsidPermission::granted, "Office", false},
  };
  for (const auto& k : cases) {
    Container c;
    // The empty entry is there on purpose: it proves that an empty Wi-Fi name is turned down
    // before the list is searched.
    c.notifier(excludeSSIDsProvider).setValue({"office", ""});
    c.notifier(locationPermissionsProvider).setValue(k.permission);
    c.notifier(currentSSIDProvider).setValue(k.ssid);
    // With the proxy running, isStart of the proxy state depends on the suspension alone.
    c.notifier(runTimeProvider).setValue(1);
    EXPECT_EQ(c.read(suspendProvider), k.suspended) << k.ssid.value_or("(none)");
    // Suspended, the desktop proxy is off while the tray still shows the proxy running.
    EXPECT_EQ(c.read(proxyStateProvider).isStart, !k.suspended);
    EXPECT_TRUE(c.read(trayStateProvider).isStart);
  }
}

TEST(ShellState, ProxyAndTrayStatesFollowTheSettingsAndNotifyOnlyOnChange) {
  Container c;
  int proxyChanges = 0, trayChanges = 0;
  // Listening does not report the value already there, so the counters hold later changes only.
  auto a = c.listen(proxyStateProvider, [&](const auto*, const auto&) { ++proxyChanges; });
  auto b = c.listen(trayStateProvider, [&](const auto*, const auto&) { ++trayChanges; });
  EXPECT_EQ(c.read(proxyStateProvider), (ProxyState{false, true, NetworkProps::DefaultBypassDomain(), 7892}));

  c.notifier(runTimeProvider).setValue(1);
  c.notifier(runTimeProvider).setValue(2);  // still running: nothing new
  EXPECT_EQ(proxyChanges, 1);
  EXPECT_EQ(trayChanges, 1);
  c.notifier(patchVortaConfigProvider).update([](const PatchVortaConfig& p) {
    PatchVortaConfig next = p;
    // Both fields change in one update, so the tray hears of it once and its counter goes from 1
    // to 2.
    next.tun.enable = true;
    next.mode = Mode::global;
    return next;
  });
  EXPECT_EQ(proxyChanges, 1);  // the kernel's TUN and mode are none of the proxy state's business
  EXPECT_EQ(trayChanges, 2);
  c.notifier(appSettingProvider).update([](const AppSettingProps& p) {
    AppSettingProps next = p;
    next.autoLaunch = true;
    next.locale = "zh_CN";
    return next;
  });
  const TrayState& tray = c.read(trayStateProvider);
  EXPECT_TRUE(tray.tunEnable && tray.autoLaunch && tray.isStart && tray.systemProxy);
  EXPECT_EQ(tray.mode, Mode::global);
  EXPECT_EQ(tray.locale, "zh_CN");
  // Nothing set the brightness in this test, so this is the value its notifier builds.
  EXPECT_EQ(tray.brightness, Brightness::dark);
  // Three settings change, but the proxy state carries only the system proxy switch, which makes
  // this a single notification.
  SetNetwork(c, false, false, 30);
  EXPECT_EQ(proxyChanges, 2);
  EXPECT_FALSE(c.read(proxyStateProvider).systemProxy);
}

}  // namespace
}  // namespace zelk::app
