// The application settings: one record `Config` of nine nested records and two plain values,
// stored as JSON under the preference "config". Decoding is strict except for the app and
// theme settings and the dashboard list, which restore their defaults (with a warning) so
// that a damaged part never blocks the start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/enum/enum.h"
#include "app/models/patch_config.h"

namespace zelk::app {

// The dashboard's widgets when nothing (or nothing usable) is stored.
std::vector<DashboardWidget> DefaultDashboardWidgets();
// The stored array read tolerantly: nulls dropped, an unknown name restores the defaults
// (with a warning), an empty list gives the defaults, the former five defaults become the six.
std::vector<DashboardWidget> dashboardWidgetsSafeFormJson(const Json& stored);

struct AppSettingProps {
  std::optional<std::string> locale;
  std::vector<DashboardWidget> dashboardWidgets = DefaultDashboardWidgets();
  bool onlyStatisticsProxy = false;
  bool showNotificationStopAction = true;
  bool autoLaunch = false;
  bool silentLaunch = false;
  bool autoRun = false;
  bool openLogs = false;
  bool closeConnections = true;
  std::string testUrl = kDefaultTestUrl;
  bool isAnimateToPage = true;
  bool autoCheckUpdate = true;
  bool allowInsecureCertificate = false;
  bool disclaimerAccepted = false;
  bool batteryOptimizationTip = false;
  bool minimizeOnExit = true;
  bool hidden = false;
  bool developerMode = false;
  bool showTrayTitle = false;
  std::string customUserAgent;
  bool operator==(const AppSettingProps&) const = default;

  // Answers 204.
  static constexpr const char* kDefaultTestUrl = "https://www.gstatic.com/generate_204";
  static ui::Result<AppSettingProps> fromJson(const Json& j);
  // Absent gives the defaults; a map that fails to decode gives them too, with a warning.
  static AppSettingProps safeFromJson(const Json* j);
  Json toJson() const;
};

struct WindowProps {
  double width = 0;
  double height = 0;
  std::optional<double> top;
  std::optional<double> left;
  bool operator==(const WindowProps&) const = default;
  static ui::Result<WindowProps> fromJson(const Json* j);
  Json toJson() const;
  struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
  };
  // The stored size, or 750 x 600 when it is empty.
  Size size() const;
};

struct TextScale {
  bool enable = false;
  double scale = 1.0;
  bool operator==(const TextScale&) const = default;
  static ui::Result<TextScale> fromJson(const Json* j);
  Json toJson() const;
};

struct ThemeProps {
  std::optional<int64_t> primaryColor = kDefaultPrimaryColor;
  std::vector<int64_t> primaryColors = DefaultPrimaryColors();
  ThemeMode themeMode = ThemeMode::system;
  SchemeVariant schemeVariant = SchemeVariant::content;
  bool pureBlack = false;
  TextScale textScale;
  bool operator==(const ThemeProps&) const = default;

  static constexpr int64_t kDefaultPrimaryColor = 0xFF1976D2;
  static std::vector<int64_t> DefaultPrimaryColors();
  // A stored record without "primaryColor" has none (unlike the default record).
  static ui::Result<ThemeProps> fromJson(const Json& j);
  static ThemeProps safeFromJson(const Json* j);
  Json toJson() const;
  template <class F>
  ThemeProps copyWithTextScale(F&& change) const {
    return CopyWith(*this, [&](ThemeProps& t) { change(t.textScale); });
  }
};

struct AccessControlProps {
  bool enable = false;
  AccessControlMode mode = AccessControlMode::rejectSelected;
  std::vector<std::string> acceptList;
  std::vector<std::string> rejectList;
  AccessSortType sort = AccessSortType::none;
  bool isFilterSystemApp = true;
  bool isFilterNonInternetApp = true;
  bool operator==(const AccessControlProps&) const = default;
  static ui::Result<AccessControlProps> fromJson(const Json* j);
  Json toJson() const;
};

struct VpnProps {
  bool enable = true;
  bool systemProxy = true;
  bool ipv6 = true;
  bool allowBypass = true;
  bool dnsHijacking = false;
  AccessControlProps accessControlProps;
  bool operator==(const VpnProps&) const = default;
  static ui::Result<VpnProps> fromJson(const Json* j);
  Json toJson() const;
};

struct AuthenticationProps {
  bool enable = false;
  std::string username;
  std::string password;
  bool operator==(const AuthenticationProps&) const = default;
  static ui::Result<AuthenticationProps> fromJson(const Json* j);
  Json toJson() const;
  // "user:password" when enabled with a user name; empty otherwise.
  std::vector<std::string> credentials() const;
};

struct NetworkProps {
  bool systemProxy = true;
  bool enableProxyGuard = false;
  int64_t proxyGuardDuration = 30;
  std::vector<std::string> bypassDomain = DefaultBypassDomain();
  RouteMode routeMode = RouteMode::config;
  bool autoSetSystemDns = true;
  bool appendSystemDns = false;
  AuthenticationProps authentication;
  bool operator==(const NetworkProps&) const = default;

  static std::vector<std::string> DefaultBypassDomain();
  static ui::Result<NetworkProps> fromJson(const Json* j);
  Json toJson() const;
  template <class F>
  NetworkProps copyWithAuthentication(F&& change) const {
    return CopyWith(*this, [&](NetworkProps& n) { change(n.authentication); });
  }
};

struct ProxiesStyleProps {
  ProxiesType type = ProxiesType::tab;
  ProxiesSortType sortType = ProxiesSortType::none;
  ProxiesLayout layout = ProxiesLayout::standard;
  ProxiesIconStyle iconStyle = ProxiesIconStyle::standard;
  ProxyCardType cardType = ProxyCardType::expand;
  bool operator==(const ProxiesStyleProps&) const = default;
  static ui::Result<ProxiesStyleProps> fromJson(const Json* j);
  Json toJson() const;
};

struct Config {
  std::optional<int64_t> currentProfileId;
  bool overrideDns = false;
  AppSettingProps appSettingProps;
  NetworkProps networkProps;
  VpnProps vpnProps;
  ThemeProps themeProps;
  ProxiesStyleProps proxiesStyleProps;
  WindowProps windowProps;
  PatchVortaConfig patchVortaConfig;
  std::vector<std::string> excludeSSIDs;
  bool operator==(const Config&) const = default;

  // The loader used at start: takes whatever the "config" preference decoded to (none for
  // absent). Developer mode and the external controller are always off afterwards.
  static ui::Result<Config> realFromJson(const Json* value);
  Json toJson() const;
};

}  // namespace zelk::app
