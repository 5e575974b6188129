/*
 * Converts the application's settings between typed records and JSON. Each fromJson reads its
 * fields through a JsonReader that remembers failure, and looks at ok() once at the end. Strict
 * records pass their error up through Nested until the whole Config fails, whereas app settings,
 * theme and dashboard widgets restore their own defaults and let the rest load. Each toJson writes
 * the same keys that its fromJson reads, so a renamed key must change in both places, and stored
 * values under the old name would no longer be found.
 */
#include "app/settings/config.h"

#include "app/common/utils/shown_value.h"
#include "app/models/record_json.h"

namespace zelk::app {
namespace {

// Enums are stored by name, not by number, so reordering an enum leaves saved settings readable
// while changing a stored name does not.
template <class E>
Json NamesJson(const std::vector<E>& values) {
  Json a = Json::array();
  for (E e : values) a.push_back(std::string(StoredName(e)));
  return a;
}

template <class E>
std::string NameOf(E e) {
  return std::string(StoredName(e));
}

// A nested record decoded strictly; absent or null gives its default.
template <class R>
R Nested(ui::JsonReader& r, std::string_view key) {
  const Json* j = r.Object(key);
  if (!j) return R{};
  auto v = R::fromJson(j);
  if (!v) {
    // The inner error moves to the outer reader, whose ok() check then fails the enclosing record.
    // The default returned here only fills the field until that check discards the record.
    r.Fail(v.error().Message());
    return R{};
  }
  return std::move(*v);
}

// A static object, because realFromJson binds a reference to the result and a temporary would be
// gone while the reader still uses it.
const Json& EmptyObject() {
  static const Json empty = Json::object();
  return empty;
}

}  // namespace

// ---- dashboard widgets ----

std::vector<DashboardWidget> DefaultDashboardWidgets() {
  using W = DashboardWidget;
  // The order is significant: dashboardWidgetsSafeFormJson takes everything but the last entry as
  // the former default. Adding or moving a widget here changes which stored lists are upgraded.
  return {W::outboundMode, W::trafficUsage,       W::systemProxyButton,
          W::tunButton,    W::landingProxyButton, W::networkDetection};
}

// The inner function reports what is wrong with the list, and the wrapper at the end swaps a
// failed list for the default. One unknown name therefore costs the user's whole list, but no
// other setting.
std::vector<DashboardWidget> dashboardWidgetsSafeFormJson(const Json& stored) {
  auto decode = [&]() -> ui::Result<std::vector<DashboardWidget>> {
    if (!stored.is_array()) return ui::Fail(ui::Error::Format("dashboardWidgets: expected a list"));
    std::vector<DashboardWidget> out;
    for (const auto& e : stored) {
      // Null entries are skipped rather than treated as unknown widgets.
      if (e.is_null()) continue;
      auto w = e.is_string() ? FromStoredName<DashboardWidget>(e.get_ref<const std::string&>()) : std::nullopt;
      // A list or an object is named by its kind: written out, it may be a mebibyte.
      if (!w) {
        return ui::Fail(
            ui::Error::Format("dashboardWidgets: unknown widget " +
                              (e.is_structured() ? std::string("(") + e.type_name() + ")" : ui::ShownValue(e.dump()))));
      }
      out.push_back(*w);
    }
    // Reached by an empty list and also by one that holds nothing but nulls.
    if (out.empty()) return DefaultDashboardWidgets();
    // The former default of five, in its order, gains the network detection.
    auto current = DefaultDashboardWidgets();
    // A stored list of outboundMode, trafficUsage, systemProxyButton, tunButton,
    // landingProxyButton equals the default without its last entry and becomes the full six. The
    // same five in another order are a user's choice and are returned as they stand.
    if (out == std::vector<DashboardWidget>(current.begin(), current.end() - 1)) return current;
    return out;
  };
  return DecodeOrRestoreDefault("dashboard widgets", decode, DefaultDashboardWidgets());
}

// ---- AppSettingProps ----

ui::Result<AppSettingProps> AppSettingProps::fromJson(const Json& j) {
  ui::JsonReader r(j, "appSettingProps");
  // d stays untouched and supplies the fallback for absent keys, so the default values are written
  // in one place, the record's own initializers; a collects the result.
  AppSettingProps d, a;
  a.locale = r.OptString("locale");
  if (const Json* w = r.Raw("dashboardWidgets")) {
    // The two kinds of damage differ in reach: a value that is no list fails the app settings as a
    // whole, while a list with a bad entry resets the widgets alone.
    if (!w->is_array())
      r.Fail("appSettingProps.dashboardWidgets: expected a list");
    else
      a.dashboardWidgets = dashboardWidgetsSafeFormJson(*w);
  }
  a.onlyStatisticsProxy = r.Bool("onlyStatisticsProxy", d.onlyStatisticsProxy);
  a.showNotificationStopAction = r.Bool("showNotificationStopAction", d.showNotificationStopAction);
  a.autoLaunch = r.Bool("autoLaunch", d.autoLaunch);
  a.silentLaunch = r.Bool("silentLaunch", d.silentLaunch);
  a.autoRun = r.Bool("autoRun", d.autoRun);
  a.openLogs = r.Bool("openLogs", d.openLogs);
  a.closeConnections = r.Bool("closeConnections", d.closeConnections);
  a.testUrl = r.String("testUrl", d.testUrl);
  a.isAnimateToPage = r.Bool("isAnimateToPage", d.isAnimateToPage);
  a.autoCheckUpdate = r.Bool("autoCheckUpdate", d.autoCheckUpdate);
  a.allowInsecureCertificate = r.Bool("allowInsecureCertificate", d.allowInsecureCertificate);
  a.disclaimerAccepted = r.Bool("disclaimerAccepted", d.disclaimerAccepted);
  a.batteryOptimizationTip = r.Bool("batteryOptimizationTip", d.batteryOptimizationTip);
  a.minimizeOnExit = r.Bool("minimizeOnExit", d.minimizeOnExit);
  a.hidden = r.Bool("hidden", d.hidden);
  // Read like the other flags, but realFromJson switches it off again after loading.
  a.developerMode = r.Bool("developerMode", d.developerMode);
  a.showTrayTitle = r.Bool("showTrayTitle", d.showTrayTitle);
  a.customUserAgent = r.String("customUserAgent", d.customUserAgent);
  if (!r.ok()) return ui::Fail(r.error());
  return a;
}

AppSettingProps AppSettingProps::safeFromJson(const Json* j) {
  // No stored object is the normal case of a first start, not damage, so it skips the restoring
  // path.
  if (!j) return AppSettingProps{};
  return DecodeOrRestoreDefault(
      "app settings", [&] { return fromJson(*j); }, AppSettingProps{});
}

Json AppSettingProps::toJson() const {
  // Optional and enum fields go through Opt and NamesJson; the remaining ones convert directly.
  return Json{{"locale", Opt(locale)},
              {"dashboardWidgets", NamesJson(dashboardWidgets)},
              {"onlyStatisticsProxy", onlyStatisticsProxy},
              {"showNotificationStopAction", showNotificationStopAction},
              {"autoLaunch", autoLaunch},
              {"silentLaunch", silentLaunch},
              {"autoRun", autoRun},
              {"openLogs", openLogs},
              {"closeConnections", closeConnections},
              {"testUrl", testUrl},
              {"isAnimateToPage", isAnimateToPage},
              {"autoCheckUpdate", autoCheckUpdate},
              {"allowInsecureCertificate", allowInsecureCertificate},
              {"disclaimerAccepted", disclaimerAccepted},
              {"batteryOptimizationTip", batteryOptimizationTip},
              {"minimizeOnExit", minimizeOnExit},
              {"hidden", hidden},
              {"developerMode", developerMode},
              {"showTrayTitle", showTrayTitle},
              {"customUserAgent", customUserAgent}};
}

// ---- WindowProps ----

ui::Result<WindowProps> WindowProps::fromJson(const Json* j) {
  if (!j) return WindowProps{};
  ui::JsonReader r(*j, "windowProps");
  WindowProps w;
  // A missing width or height becomes 0, which size() later takes as no usable size.
  w.width = r.Number("width", 0);
  w.height = r.Number("height", 0);
  // Read only when present, so that a window without a stored position stays distinct from one
  // stored at 0.
  if (r.Has("top")) w.top = r.Number("top", 0);
  if (r.Has("left")) w.left = r.Number("left", 0);
  if (!r.ok()) return ui::Fail(r.error());
  return w;
}

Json WindowProps::toJson() const {
  return Json{{"width", width}, {"height", height}, {"top", Opt(top)}, {"left", Opt(left)}};
}

WindowProps::Size WindowProps::size() const {
  // One bad dimension discards both: 1200 by 0 gives 750 by 600, not 1200 by 600. The stored
  // fields themselves are left unchanged.
  if (width <= 0 || height <= 0) return {750, 600};
  return {width, height};
}

// ---- TextScale, ThemeProps ----

ui::Result<TextScale> TextScale::fromJson(const Json* j) {
  if (!j) return TextScale{};
  ui::JsonReader r(*j, "textScale");
  TextScale t;
  t.enable = r.Bool("enable", false);
  t.scale = r.Number("scale", 1.0);
  if (!r.ok()) return ui::Fail(r.error());
  return t;
}

Json TextScale::toJson() const { return Json{{"enable", enable}, {"scale", scale}}; }

std::vector<int64_t> ThemeProps::DefaultPrimaryColors() {
  // The values need the 64-bit element type: 0xFF795548 is already too large for a signed 32-bit
  // integer.
  return {0xFF795548, 0xFFD8C0C3, 0xFFFFFF00, 0xFFBBC9CC, 0xFFABD397, 0xFF1976D2, 0xFF665390};
}

ui::Result<ThemeProps> ThemeProps::fromJson(const Json& j) {
  ui::JsonReader r(j, "themeProps");
  ThemeProps d, t;
  t.primaryColor = r.OptInt("primaryColor");
  if (const Json* colors = r.Raw("primaryColors")) {
    // The stored list replaces the default colors instead of adding to them. An empty stored list
    // stays empty, unlike the dashboard widgets, where it brings the default back.
    t.primaryColors.clear();
    if (!colors->is_array())
      r.Fail("themeProps.primaryColors: expected a list of numbers");
    else {
      for (const auto& c : *colors) {
        auto v = ui::TruncatedInt(c);
        if (!v) {
          // The first entry that is no number ends the loop and fails the theme, so the colors
          // gathered so far are dropped with it.
          r.Fail("themeProps.primaryColors: expected a list of numbers");
          break;
        }
        t.primaryColors.push_back(*v);
      }
    }
  }
  t.themeMode = ReadEnum(r, "themeMode", d.themeMode);
  t.schemeVariant = ReadEnum(r, "schemeVariant", d.schemeVariant);
  t.pureBlack = r.Bool("pureBlack", d.pureBlack);
  // Strict inside a forgiving record: a damaged text scale fails the theme, and safeFromJson then
  // restores all theme defaults, colors included.
  t.textScale = Nested<TextScale>(r, "textScale");
  if (!r.ok()) return ui::Fail(r.error());
  return t;
}

ThemeProps ThemeProps::safeFromJson(const Json* j) {
  if (!j) return ThemeProps{};
  return DecodeOrRestoreDefault(
      "theme settings", [&] { return fromJson(*j); }, ThemeProps{});
}

Json ThemeProps::toJson() const {
  return Json{
      {"primaryColor", Opt(primaryColor)},      {"primaryColors", primaryColors}, {"themeMode", NameOf(themeMode)},
      {"schemeVariant", NameOf(schemeVariant)}, {"pureBlack", pureBlack},         {"textScale", textScale.toJson()}};
}

// ---- AccessControlProps, VpnProps ----

ui::Result<AccessControlProps> AccessControlProps::fromJson(const Json* j) {
  if (!j) return AccessControlProps{};
  ui::JsonReader r(*j, "accessControlProps");
  AccessControlProps d, a;
  a.enable = r.Bool("enable", d.enable);
  a.mode = ReadEnum(r, "mode", d.mode);
  // No fallback is passed for the two lists, in contrast to bypassDomain in the network settings.
  a.acceptList = r.Strings("acceptList");
  a.rejectList = r.Strings("rejectList");
  a.sort = ReadEnum(r, "sort", d.sort);
  a.isFilterSystemApp = r.Bool("isFilterSystemApp", d.isFilterSystemApp);
  a.isFilterNonInternetApp = r.Bool("isFilterNonInternetApp", d.isFilterNonInternetApp);
  if (!r.ok()) return ui::Fail(r.error());
  return a;
}

Json AccessControlProps::toJson() const {
  return Json{{"enable", enable},
              {"mode", NameOf(mode)},
              {"acceptList", acceptList},
              {"rejectList", rejectList},
              {"sort", NameOf(sort)},
              {"isFilterSystemApp", isFilterSystemApp},
              {"isFilterNonInternetApp", isFilterNonInternetApp}};
}

ui::Result<VpnProps> VpnProps::fromJson(const Json* j) {
  if (!j) return VpnProps{};
  ui::JsonReader r(*j, "vpnProps");
  VpnProps d, v;
  v.enable = r.Bool("enable", d.enable);
  v.systemProxy = r.Bool("systemProxy", d.systemProxy);
  v.ipv6 = r.Bool("ipv6", d.ipv6);
  v.allowBypass = r.Bool("allowBypass", d.allowBypass);
  v.dnsHijacking = r.Bool("dnsHijacking", d.dnsHijacking);
  // An error in here climbs two levels, through the VPN record's reader into that of the config,
  // and makes the whole load fail.
  v.accessControlProps = Nested<AccessControlProps>(r, "accessControlProps");
  if (!r.ok()) return ui::Fail(r.error());
  return v;
}

Json VpnProps::toJson() const {
  return Json{{"enable", enable},
              {"systemProxy", systemProxy},
              {"ipv6", ipv6},
              {"allowBypass", allowBypass},
              {"dnsHijacking", dnsHijacking},
              {"accessControlProps", accessControlProps.toJson()}};
}

// ---- AuthenticationProps, NetworkProps ----

ui::Result<AuthenticationProps> AuthenticationProps::fromJson(const Json* j) {
  if (!j) return AuthenticationProps{};
  ui::JsonReader r(*j, "authentication");
  AuthenticationProps a;
  a.enable = r.Bool("enable", false);
  a.username = r.String("username");
  a.password = r.String("password");
  if (!r.ok()) return ui::Fail(r.error());
  return a;
}

Json AuthenticationProps::toJson() const {
  return Json{{"enable", enable}, {"username", username}, {"password", password}};
}

std::vector<std::string> AuthenticationProps::credentials() const {
  // An enabled login without a user name counts as none. An empty password is allowed: user "ann"
  // then gives the single entry "ann:".
  if (!enable || username.empty()) return {};
  return {username + ":" + password};
}

std::vector<std::string> NetworkProps::DefaultBypassDomain() {
  // The single pattern 172.2* takes in 172.20 to 172.29; together with the entries for 16 to 19,
  // 30 and 31 it covers the private range 172.16 to 172.31.
  return {"*zhihu.com",     "*zhimg.com", "*jd.com",  "100ime-iat-api.xfyun.cn",
          "*360buyimg.com", "*baidu.com", "*qq.com",  "*taobao.com",
          "localhost",      "*.local",    "127.*",    "10.*",
          "172.16.*",       "172.17.*",   "172.18.*", "172.19.*",
          "172.2*",         "172.30.*",   "172.31.*", "192.168.*"};
}

ui::Result<NetworkProps> NetworkProps::fromJson(const Json* j) {
  if (!j) return NetworkProps{};
  ui::JsonReader r(*j, "networkProps");
  NetworkProps d, n;
  n.systemProxy = r.Bool("systemProxy", d.systemProxy);
  n.enableProxyGuard = r.Bool("enableProxyGuard", d.enableProxyGuard);
  n.proxyGuardDuration = r.Int("proxyGuardDuration", d.proxyGuardDuration);
  // The built-in list is the fallback for an absent key; it is not merged into a stored list.
  n.bypassDomain = r.Strings("bypassDomain", d.bypassDomain);
  n.routeMode = ReadEnum(r, "routeMode", d.routeMode);
  n.autoSetSystemDns = r.Bool("autoSetSystemDns", d.autoSetSystemDns);
  n.appendSystemDns = r.Bool("appendSystemDns", d.appendSystemDns);
  // The authentication record is strict as well, so its error fails the network settings and,
  // through them, the config.
  n.authentication = Nested<AuthenticationProps>(r, "authentication");
  if (!r.ok()) return ui::Fail(r.error());
  return n;
}

Json NetworkProps::toJson() const {
  return Json{{"systemProxy", systemProxy},
              {"enableProxyGuard", enableProxyGuard},
              {"proxyGuardDuration", proxyGuardDuration},
              {"bypassDomain", bypassDomain},
              {"routeMode", NameOf(routeMode)},
              {"autoSetSystemDns", autoSetSystemDns},
              {"appendSystemDns", appendSystemDns},
              {"authentication", authentication.toJson()}};
}

// ---- ProxiesStyleProps ----

ui::Result<ProxiesStyleProps> ProxiesStyleProps::fromJson(const Json* j) {
  if (!j) return ProxiesStyleProps{};
  ui::JsonReader r(*j, "proxiesStyleProps");
  // These five fields are all enums, read by stored name with the value from d as the fallback.
  ProxiesStyleProps d, p;
  p.type = ReadEnum(r, "type", d.type);
  p.sortType = ReadEnum(r, "sortType", d.sortType);
  p.layout = ReadEnum(r, "layout", d.layout);
  p.iconStyle = ReadEnum(r, "iconStyle", d.iconStyle);
  p.cardType = ReadEnum(r, "cardType", d.cardType);
  if (!r.ok()) return ui::Fail(r.error());
  return p;
}

Json ProxiesStyleProps::toJson() const {
  return Json{{"type", NameOf(type)},
              {"sortType", NameOf(sortType)},
              {"layout", NameOf(layout)},
              {"iconStyle", NameOf(iconStyle)},
              {"cardType", NameOf(cardType)}};
}

// ---- Config ----

ui::Result<Config> Config::realFromJson(const Json* value) {
  // Nothing stored gives a default config, not an error.
  if (!value) return Config{};
  // A value of another kind, such as a list or a number, is read as an empty object, so the
  // sections take their defaults instead of failing. Both branches are lvalues, so the reference
  // binds without copying the settings.
  const Json& map = value->is_object() ? *value : EmptyObject();
  ui::JsonReader r(map, "config");
  Config c;
  c.currentProfileId = r.OptInt("currentProfileId");
  c.overrideDns = r.Bool("overrideDns", false);
  // A damaged app or theme object is replaced by its defaults; one that is no object fails.
  c.appSettingProps = AppSettingProps::safeFromJson(r.Object("appSettingProps"));
  // Unlike the app and theme sections, a damaged network section is not repaired here; its error
  // is kept in r and rejects the config below.
  c.networkProps = Nested<NetworkProps>(r, "networkProps");
  c.vpnProps = Nested<VpnProps>(r, "vpnProps");
  c.themeProps = ThemeProps::safeFromJson(r.Object("themeProps"));
  c.proxiesStyleProps = Nested<ProxiesStyleProps>(r, "proxiesStyleProps");
  c.windowProps = Nested<WindowProps>(r, "windowProps");
  // Written out by hand because this fromJson takes a reference, where Nested passes a pointer.
  // Without a stored object the field keeps its default.
  if (const Json* patch = r.Object("patchVortaConfig")) {
    auto p = PatchVortaConfig::fromJson(*patch);
    if (p)
      c.patchVortaConfig = std::move(*p);
    else
      r.Fail(p.error().Message());
  }
  c.excludeSSIDs = r.Strings("excludeSSIDs");
  // One check covers all the strict sections. It comes before the resets below, so those apply to
  // a config that is really returned.
  if (!r.ok()) return ui::Fail(r.error());
  // Developer functions and the external controller never survive a restart.
  c.appSettingProps.developerMode = false;
  // Forced here on the loaded copy, whatever the stored object said.
  c.patchVortaConfig.externalController = ExternalControllerStatus::close;
  return c;
}

// Writes the present state without the resets made on loading: a developerMode of true is saved as
// true and comes back as false.
Json Config::toJson() const {
  return Json{{"currentProfileId", Opt(currentProfileId)},
              {"overrideDns", overrideDns},
              {"appSettingProps", appSettingProps.toJson()},
              {"networkProps", networkProps.toJson()},
              {"vpnProps", vpnProps.toJson()},
              {"themeProps", themeProps.toJson()},
              {"proxiesStyleProps", proxiesStyleProps.toJson()},
              {"windowProps", windowProps.toJson()},
              {"patchVortaConfig", patchVortaConfig.toJson()},
              {"excludeSSIDs", excludeSSIDs}};
}

}  // namespace zelk::app
