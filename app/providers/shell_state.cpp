/*
 * Derives what the system proxy control and the tray need from the run state, the settings and the
 * Wi-Fi name. Each derived provider watches its inputs and builds a plain value from them, using
 * selectors to pick single fields out of larger settings. The suspension is worked out on its own
 * and feeds the proxy state, while the tray reads the run state directly. Early returns decide
 * which inputs a computation watches at all.
 */
#include "app/providers/shell_state.h"

#include <algorithm>

#include "app/providers/config_state.h"
#include "app/providers/group_views.h"

namespace zelk::app {

using ui::store::Lifetime;
using ui::store::Ref;

const ui::store::NotifierProvider<LocationPermissions> locationPermissionsProvider{"locationPermissionsProvider",
                                                                                   Lifetime::kKeepAlive};
const ui::store::NotifierProvider<SystemBrightness> systemBrightnessProvider{"systemBrightnessProvider",
                                                                             Lifetime::kKeepAlive};

const ui::store::DerivedProvider<bool> suspendProvider{
    "suspendProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      // Leaves before the other watches, so without the permission the Wi-Fi name and the excluded
      // list are not even read.
      if (ref.watch(locationPermissionsProvider) != WifiSsidPermission::granted) return false;
      const auto& ssid = ref.watch(currentSSIDProvider);
      // An unknown or empty name never suspends, even if the excluded list holds an empty entry.
      if (!ssid || ssid->empty()) return false;
      const auto& excluded = ref.watch(excludeSSIDsProvider);
      // The comparison is exact, so "Office" does not match an excluded "office".
      return std::find(excluded.begin(), excluded.end(), *ssid) != excluded.end();
    }};

const ui::store::DerivedProvider<ProxyState> proxyStateProvider{
    "proxyStateProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      ProxyState state;
      // The && stops early: the suspension is watched only while the proxy is running.
      state.isStart = ref.watch(isStartProvider) && !ref.watch(suspendProvider);
      state.systemProxy = ref.watch(networkSettingProvider, [](const NetworkProps& n) { return n.systemProxy; });
      state.bypassDomain = ref.watch(networkSettingProvider, [](const NetworkProps& n) { return n.bypassDomain; });
      state.port = ref.watch(patchVortaConfigProvider, [](const PatchVortaConfig& p) { return p.mixedPort; });
      return state;
    }};

const ui::store::DerivedProvider<std::optional<ProxyGuardParams>> proxyGuardParamsProvider{
    "proxyGuardParamsProvider", Lifetime::kAutoDispose, [](Ref& ref) -> std::optional<ProxyGuardParams> {
      if (!ref.watch(isStartProvider)) return std::nullopt;
      // Takes the four fields in one selection: a is the system proxy switch, b the guard switch,
      // c the duration and d the bypass list.
      const auto network = ref.watch(networkSettingProvider, [](const NetworkProps& n) {
        return VM4<bool, bool, int64_t, std::vector<std::string>>{n.systemProxy, n.enableProxyGuard,
                                                                  n.proxyGuardDuration, n.bypassDomain};
      });
      if (!network.a || !network.b) return std::nullopt;
      const int64_t port = ref.watch(patchVortaConfigProvider, [](const PatchVortaConfig& p) { return p.mixedPort; });
      // The duration is brought into range here, whatever the settings hold: 3 becomes 5, 1000
      // becomes 600 and 42 stays 42.
      return ProxyGuardParams{port, network.d, std::clamp(network.c, kProxyGuardMinSeconds, kProxyGuardMaxSeconds)};
    }};

const ui::store::DerivedProvider<TrayState> trayStateProvider{
    "trayStateProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      TrayState state;
      // The tuple keeps the watch to three kernel fields; a, b and c below follow the order given
      // here.
      const auto kernel = ref.watch(patchVortaConfigProvider, [](const PatchVortaConfig& p) {
        return VM3<Mode, int64_t, bool>{p.mode, p.mixedPort, p.tun.enable};
      });
      state.mode = kernel.a;
      state.port = kernel.b;
      state.tunEnable = kernel.c;
      state.systemProxy = ref.watch(networkSettingProvider, [](const NetworkProps& n) { return n.systemProxy; });
      const auto app = ref.watch(appSettingProvider, [](const AppSettingProps& a) {
        return VM3<bool, std::optional<std::string>, bool>{a.autoLaunch, a.locale, a.showTrayTitle};
      });
      state.autoLaunch = app.a;
      state.locale = app.b;
      state.showTrayTitle = app.c;
      state.isStart = ref.watch(isStartProvider);
      state.brightness = ref.watch(systemBrightnessProvider);
      state.groups = ref.watch(currentGroupsStateProvider).value;
      state.selectedMap = ref.watch(selectedMapProvider);
      return state;
    }};

}  // namespace zelk::app
