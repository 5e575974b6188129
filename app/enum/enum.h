// The UI's shared enumerations: each a closed set in declared order, its values named by
// their identifiers, stored by that name unless a stored name is given, and written in text
// form as "Enum.value".
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/error/error.h"

namespace zelk::app {

// Gives each enumeration its names at run time from the same list that declares it. The macro
// defines the enum and specialises EnumInfo; Values, Index and Name work on that name table, and
// TextForm, StoredName and the two lookups build on them. StoredNames is the hook for values kept
// under another name: the general template answers none, and a specialisation takes its place for
// one enum. Positions must run from zero without gaps, because Index is a plain cast that
// addresses the name table.
template <class E>
struct EnumInfo;

namespace detail {
std::vector<std::string_view> SplitEnumValues(std::string_view list);
}

// Turning the argument list into text keeps names and values in step. The list takes plain
// identifiers only: with "a = 3" the splitter would return "a", "=" and "3" as three names and
// shift those that follow. The table is built on the first call, and its views stay valid because
// they point into a string literal.
#define ZELK_UI_ENUM(E, ...)                                           \
  enum class E { __VA_ARGS__ };                                        \
  template <>                                                          \
  struct EnumInfo<E> {                                                 \
    static constexpr std::string_view kName = #E;                      \
    static const std::vector<std::string_view>& Names() {              \
      static const auto names = detail::SplitEnumValues(#__VA_ARGS__); \
      return names;                                                    \
    }                                                                  \
  };

// Declared order carries meaning: a value inserted in the middle moves the index of those after
// it. For GeoResource and GroupType the name table in enum.cpp needs a new entry at the same
// place, or the stored names shift.
ZELK_UI_ENUM(Mode, rule, global, direct)
ZELK_UI_ENUM(LogLevel, debug, info, warning, error, silent)
ZELK_UI_ENUM(ProxiesSortType, none, delay, name)
ZELK_UI_ENUM(TunStack, gvisor, system, mixed)
ZELK_UI_ENUM(AccessControlMode, acceptSelected, rejectSelected)
ZELK_UI_ENUM(AccessSortType, none, name, time)
ZELK_UI_ENUM(CoreEventType, log, delay, request, loaded, crash, geoUpdate)
ZELK_UI_ENUM(FindProcessMode, always, off)
ZELK_UI_ENUM(InterfaceNameMode, clear, follow, custom)
ZELK_UI_ENUM(ProxiesType, tab, list)
ZELK_UI_ENUM(ProxiesLayout, loose, standard, tight)
ZELK_UI_ENUM(ProxyCardType, expand, shrink, min)
ZELK_UI_ENUM(DnsMode, normal, fakeIp, redirHost, hosts)
ZELK_UI_ENUM(ExternalControllerStatus, close, open)
ZELK_UI_ENUM(ProxiesIconStyle, none, standard, icon)
ZELK_UI_ENUM(RouteMode, bypassPrivate, config)
ZELK_UI_ENUM(GeodataLoader, standard, memconservative)
ZELK_UI_ENUM(GeoResource, MMDB, ASN, GEOIP, GEOSITE)
ZELK_UI_ENUM(RuleAction, DOMAIN, DOMAIN_SUFFIX, DOMAIN_KEYWORD, DOMAIN_REGEX, DOMAIN_WILDCARD, GEOSITE, IP_CIDR,
             IP_CIDR6, IP_SUFFIX, IP_ASN, GEOIP, SRC_GEOIP, SRC_IP_ASN, SRC_IP_CIDR, SRC_IP_SUFFIX, DST_PORT, SRC_PORT,
             IN_PORT, IN_TYPE, IN_USER, IN_NAME, REMATCH_NAME, PROCESS_PATH, PROCESS_PATH_REGEX, PROCESS_PATH_WILDCARD,
             PROCESS_NAME, PROCESS_NAME_REGEX, PROCESS_NAME_WILDCARD, UID, NETWORK, DSCP, RULE_SET, AND, OR, NOT,
             SUB_RULE, MATCH)
ZELK_UI_ENUM(OverwriteType, standard, script, custom)
ZELK_UI_ENUM(RuleScene, added, disabled, custom)
ZELK_UI_ENUM(GroupType, Selector, URLTest, Fallback, LoadBalance, Relay)
ZELK_UI_ENUM(ThemeMode, system, light, dark)
ZELK_UI_ENUM(SchemeVariant, tonalSpot, fidelity, monochrome, neutral, vibrant, expressive, content, rainbow, fruitSalad)
ZELK_UI_ENUM(DashboardWidget, outboundModeV2, outboundMode, trafficUsage, networkDetection, tunButton, vpnButton,
             systemProxyButton, intranetIp, campusNetwork, landingProxyButton, addedRulesButton, overrideScriptsButton)

// Used only inside the UI.
ZELK_UI_ENUM(SupportPlatform, Linux)
ZELK_UI_ENUM(ViewMode, mobile, laptop, desktop)
ZELK_UI_ENUM(MessageLevel, info, success, warning, error)
ZELK_UI_ENUM(TrafficUnit, B, KB, MB, GB, TB)
ZELK_UI_ENUM(NavigationItemMode, mobile, desktop, more)
ZELK_UI_ENUM(ProfileType, file, url)
ZELK_UI_ENUM(ResultType, success, error)
ZELK_UI_ENUM(CommonCardType, plain, filled)
ZELK_UI_ENUM(AuthorizeCode, none, success, error)
ZELK_UI_ENUM(TunAuthorizationState, none, authorized, unauthorized)
ZELK_UI_ENUM(FunctionTag, updateConfig, updateStatus, applyProfile, changeProxy, updateGroups, updateDelay,
             loadedProvider, coreErrorNotifier, renderPause, autoLaunch, savePreferences, updateLocalIp, checkIp,
             suspend, logs)
ZELK_UI_ENUM(PageLabel, dashboard, proxies, profiles, tools, logs, requests, resources, connections, plans, profile,
             more)
ZELK_UI_ENUM(RuleTarget, DIRECT, REJECT, MATCH)
ZELK_UI_ENUM(Language, yaml, javaScript, json)
ZELK_UI_ENUM(ItemPosition, start, middle, end, startAndEnd)
ZELK_UI_ENUM(QueryTag, proxies)
ZELK_UI_ENUM(LoadingTag, proxies, batteryOptimization)
ZELK_UI_ENUM(CoreStatus, connecting, connected, disconnected)
ZELK_UI_ENUM(UpdatingScope, core)

#undef ZELK_UI_ENUM

// Stored names that differ from the value's name.
template <class E>
struct StoredNames {
  // None means that the identifier itself is stored, so an enum without a specialisation needs no
  // further code.
  static std::optional<std::string_view> Of(E) { return std::nullopt; }
};
template <>
struct StoredNames<DnsMode> {
  // Gives a name for fakeIp and redirHost only.
  static std::optional<std::string_view> Of(DnsMode m);
};
template <>
struct StoredNames<ExternalControllerStatus> {
  // Gives a name for both values, so neither identifier is used as the stored name.
  static std::optional<std::string_view> Of(ExternalControllerStatus s);
};
template <>
struct StoredNames<GeoResource> {
  // Each value has a lower-case stored name: MMDB is kept as "mmdb".
  static std::optional<std::string_view> Of(GeoResource r);
};
template <>
struct StoredNames<GroupType> {
  // These names can be read back by ParseGroupType or FromStoredName, but not by GetGroupType,
  // which wants the identifier.
  static std::optional<std::string_view> Of(GroupType t);
};

// The list is built once per enum, on first use, and then shared by reference, so callers can loop
// over it without a copy.
template <class E>
const std::vector<E>& Values() {
  static const std::vector<E> values = [] {
    std::vector<E> v;
    // The cast from position to value is right only because the enumerators count up from zero.
    for (size_t i = 0; i < EnumInfo<E>::Names().size(); ++i) v.push_back(static_cast<E>(i));
    return v;
  }();
  return values;
}

template <class E>
size_t Index(E e) {
  return static_cast<size_t>(e);
}

// A value cast from a number outside the enum makes at() throw std::out_of_range instead of
// reading past the table.
template <class E>
std::string_view Name(E e) {
  return EnumInfo<E>::Names().at(Index(e));
}

// "Mode.rule"
template <class E>
std::string TextForm(E e) {
  return std::string(EnumInfo<E>::kName) + "." + std::string(Name(e));
}

// The returned view refers to static text, from either the stored-name functions or the identifier
// table.
template <class E>
std::string_view StoredName(E e) {
  if (auto s = StoredNames<E>::Of(e)) return *s;
  return Name(e);
}

// Compares identifiers exactly, case included, and gives none for an unknown name.
template <class E>
std::optional<E> FromName(std::string_view name) {
  for (E e : Values<E>()) {
    if (Name(e) == name) return e;
  }
  return std::nullopt;
}

// A stored name hides the identifier: "fake-ip" finds DnsMode::fakeIp and "fakeIp" finds nothing,
// while "normal" still finds normal. If two values shared a stored name, the one declared first
// would win.
template <class E>
std::optional<E> FromStoredName(std::string_view name) {
  for (E e : Values<E>()) {
    if (StoredName(e) == name) return e;
  }
  return std::nullopt;
}

// ---- rules attached to the enumerations ----

// "url-test"/"urltest", "select"/"selector", "fallback", "load-balance"/"loadbalance",
// "relay", in any case; anything else fails with "not implemented".
ui::Result<GroupType> ParseGroupType(std::string_view text);
// The value names, a new list on every call.
std::vector<std::string> GroupTypeValueList();
// The value whose name is exactly the text.
std::optional<GroupType> GetGroupType(std::string_view text);
// URLTest and Fallback: the kernel chooses the member.
bool IsComputedSelected(GroupType t);

// "mmdb", "asn", "geoip"/"geo-ip", "geosite"/"geo-site", lower case only.
ui::Result<GeoResource> GeoResourceFromJson(std::string_view text);
// Built from the identifier, not the stored name: GEOIP gives "geo_resource_GEOIP".
std::string UpdatingKey(GeoResource r);

// The rule keyword: the value's name with "_" as "-".
std::string Keyword(RuleAction a);
// Leaves out MATCH, RULE_SET and SUB_RULE, which makes 34 of the 37 actions.
std::vector<RuleAction> AddedRuleActions();
// Works from a fixed list of seven actions; a new action gives false until it is added to the
// switch.
bool HasParams(RuleAction a);
// True where the payload can hold commas itself, as a regex like "a{1,3}" or nested rules do, so
// splitting such a rule at each comma would cut the payload apart.
bool HasCommaPayload(RuleAction a);

std::vector<std::string> BaseTargets();
SupportPlatform CurrentPlatform();

}  // namespace zelk::app
