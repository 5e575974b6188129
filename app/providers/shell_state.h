// What the desktop shell derives for the system proxy and the tray: whether the proxy is
// suspended on an excluded Wi-Fi network, the desktop proxy settings to apply, the periodic
// re-apply of the proxy guard, and what the tray menu and icon show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/derived/derived_state.h"
#include "app/providers/app_state.h"
#include "app/store/store.h"

namespace zelk::app {

enum class WifiSsidPermission { denied, granted };

// Nothing on this platform grants it, so the Wi-Fi based suspension stays off.
class LocationPermissions : public ui::store::Notifier<WifiSsidPermission> {
 public:
  WifiSsidPermission Build(ui::store::Ref&) override { return WifiSsidPermission::denied; }
};
// The platform's brightness; seeded at start.
class SystemBrightness : public ui::store::Notifier<Brightness> {
 public:
  Brightness Build(ui::store::Ref&) override { return Brightness::dark; }
};

struct ProxyGuardParams {
  static constexpr std::string_view kRecordName = "ProxyGuardParams";
  int64_t port = 0;
  std::vector<std::string> bypassDomain;
  int64_t intervalSeconds = 0;  // 5..600
  bool operator==(const ProxyGuardParams&) const = default;
  auto fields() const {
    return FieldList(Named("port", port), Named("bypassDomain", bypassDomain),
                     Named("intervalSeconds", intervalSeconds));
  }
};

constexpr int64_t kProxyGuardMinSeconds = 5;
constexpr int64_t kProxyGuardMaxSeconds = 600;

extern const ui::store::NotifierProvider<LocationPermissions> locationPermissionsProvider;
extern const ui::store::NotifierProvider<SystemBrightness> systemBrightnessProvider;

// True only with a granted permission and a known, non-empty Wi-Fi name in the excluded list.
extern const ui::store::DerivedProvider<bool> suspendProvider;
// Running and not suspended, the system-proxy switch, its bypass list and the mixed port.
extern const ui::store::DerivedProvider<ProxyState> proxyStateProvider;
// Present only while running with the system proxy and the proxy guard both on.
extern const ui::store::DerivedProvider<std::optional<ProxyGuardParams>> proxyGuardParamsProvider;
// The tray's inputs; its run flag ignores the suspension.
extern const ui::store::DerivedProvider<TrayState> trayStateProvider;

}  // namespace zelk::app
