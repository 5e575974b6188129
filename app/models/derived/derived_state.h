// Small values the state store derives for the screens and the inputs of the background
// tasks. Immutable records: value equality, a matching hash and a log text (record_text.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/models/common.h"
#include "app/models/core.h"
#include "app/models/derived/record_text.h"
#include "app/models/patch_config.h"
#include "app/models/profile.h"

namespace zelk::app {

// Test URL -> proxy name -> delay: > 0 measured milliseconds, 0 nothing recorded, < 0 failed.
using DelayMap = std::map<std::string, std::map<std::string, std::optional<int64_t>>>;
// Group name -> the member the user selected in it.
using SelectedMap = std::map<std::string, std::string>;

// The theme's brightness as the tray reads it.
enum class Brightness { light, dark };
// Satisfies HasEnumInfo, so TextOf prints the value through TextForm, for instance
// "Brightness.dark". The names stand in the order of the enumerators.
template <>
struct EnumInfo<Brightness> {
  static constexpr std::string_view kName = "Brightness";
  static const std::vector<std::string_view>& Names() {
    // Built on the first call and shared afterwards, so the returned reference stays valid.
    static const std::vector<std::string_view> names{"light", "dark"};
    return names;
  }
};

// The two fields are independent: a record may be loading and still carry an ipInfo, and an empty
// ipInfo prints as null.
struct NetworkDetectionState {
  static constexpr std::string_view kRecordName = "NetworkDetectionState";
  bool isLoading = false;
  std::optional<IpInfo> ipInfo;
  // The defaulted comparison covers each member by itself and does not look at fields(). A new
  // member therefore joins equality at once but must be added to fields() by hand, or the log text
  // and the hash will miss it. Equal records would still hash alike, but ones that differ only in
  // that member would collide.
  bool operator==(const NetworkDetectionState&) const = default;
  // The callable holds references into this record, so it must be used while the record is alive,
  // as TextOf and HashOf do.
  auto fields() const { return FieldList(Named("isLoading", isLoading), Named("ipInfo", ipInfo)); }
};

// Where a selection ends after following nested groups.
struct SelectedProxyState {
  static constexpr std::string_view kRecordName = "SelectedProxyState";
  std::string proxyName;
  bool group = false;
  std::optional<std::string> testUrl;
  bool operator==(const SelectedProxyState&) const = default;
  // The order given here is the order of the log text and of the hash mixing; the names are plain
  // strings that nothing checks against the members.
  auto fields() const {
    return FieldList(Named("proxyName", proxyName), Named("group", group), Named("testUrl", testUrl));
  }
};

// Input of the group-list build on a worker.
struct ComputeGroupsState {
  static constexpr std::string_view kRecordName = "ComputeGroupsState";
  // Has no kRecordName, so TextOf prints it as the dump of its toJson() and HashOf hashes that
  // text. Hashing this state thus serialises the whole proxy tree.
  ProxiesData proxiesData;
  ProxiesSortType sortType = ProxiesSortType::none;
  DelayMap delayMap;
  SelectedMap selectedMap;
  std::string defaultTestUrl;
  bool operator==(const ComputeGroupsState&) const = default;
  auto fields() const {
    return FieldList(Named("proxiesData", proxiesData), Named("sortType", sortType), Named("delayMap", delayMap),
                     Named("selectedMap", selectedMap), Named("defaultTestUrl", defaultTestUrl));
  }
};

// Input of the real-profile task.
struct MakeRealProfileState {
  static constexpr std::string_view kRecordName = "MakeRealProfileState";
  std::string profilesPath;
  int64_t profileId = 0;
  // Starts as an empty object and not as a JSON null, so an untouched record prints {} here.
  Json rawConfig = Json::object();
  PatchVortaConfig realPatchConfig;  // TUN already as the kernel gets it
  bool overrideDns = false;
  bool appendSystemDns = false;
  std::vector<ProxyGroup> proxyGroups;
  // Order counts in both rule lists: the same rules in another sequence make an unequal record.
  std::vector<Rule> rules;
  std::vector<Rule> addedRules;
  std::string defaultUA;
  std::vector<std::string> authentication;  // empty, or "user:password"
  std::optional<std::string> matchTarget;
  bool operator==(const MakeRealProfileState&) const = default;
  // All twelve members are listed, so a change in any one feeds the hash; nested records such as
  // realPatchConfig are hashed by their own content.
  auto fields() const {
    return FieldList(Named("profilesPath", profilesPath), Named("profileId", profileId), Named("rawConfig", rawConfig),
                     Named("realPatchConfig", realPatchConfig), Named("overrideDns", overrideDns),
                     Named("appendSystemDns", appendSystemDns), Named("proxyGroups", proxyGroups),
                     Named("rules", rules), Named("addedRules", addedRules), Named("defaultUA", defaultUA),
                     Named("authentication", authentication), Named("matchTarget", matchTarget));
  }
};

// What an older storage layout hands over to the current one.
struct MigrationData {
  static constexpr std::string_view kRecordName = "MigrationData";
  // An empty optional and one holding a JSON null are different values, though both print as null.
  // The hash separates them by giving 0 to the empty one only by way of its own branch.
  std::optional<Json> configMap;
  std::vector<Rule> rules;
  std::vector<Script> scripts;
  std::vector<Profile> profiles;
  // Printed and hashed through the link text in record_text.cpp, so a field added to the link must
  // be added there as well.
  std::vector<ProfileRuleLink> links;
  std::vector<ProxyGroup> proxyGroups;
  bool operator==(const MigrationData&) const = default;
  auto fields() const {
    return FieldList(Named("configMap", configMap), Named("rules", rules), Named("scripts", scripts),
                     Named("profiles", profiles), Named("links", links), Named("proxyGroups", proxyGroups));
  }
};

// Wraps the list in a described record, which gives it a name in the log and a std::hash; a bare
// std::vector<Group> has no std::hash.
struct GroupsState {
  static constexpr std::string_view kRecordName = "GroupsState";
  std::vector<Group> value;
  bool operator==(const GroupsState&) const = default;
  auto fields() const { return FieldList(Named("value", value)); }
};

// Carries the groups by value, so a change inside one group makes the whole state unequal even
// when the current name and the layout stay the same.
struct ProxiesTabState {
  static constexpr std::string_view kRecordName = "ProxiesTabState";
  std::vector<Group> groups;
  std::optional<std::string> currentGroupName;
  ProxyCardType proxyCardType = ProxyCardType::expand;
  int64_t columns = 0;
  bool operator==(const ProxiesTabState&) const = default;
  auto fields() const {
    return FieldList(Named("groups", groups), Named("currentGroupName", currentGroupName),
                     Named("proxyCardType", proxyCardType), Named("columns", columns));
  }
};

struct ProxyState {
  static constexpr std::string_view kRecordName = "ProxyState";
  bool isStart = false;  // the kernel is listening
  bool systemProxy = false;
  // Compared in order: {"localhost", "*.lan"} and {"*.lan", "localhost"} are unequal.
  std::vector<std::string> bypassDomain;
  int64_t port = 0;
  bool operator==(const ProxyState&) const = default;
  auto fields() const {
    return FieldList(Named("isStart", isStart), Named("systemProxy", systemProxy), Named("bypassDomain", bypassDomain),
                     Named("port", port));
  }
};

// Bundles settings, groups and selections in one value, so a single comparison tells whether
// anything listed here differs. Unset locale and brightness print as null.
struct TrayState {
  static constexpr std::string_view kRecordName = "TrayState";
  Mode mode = Mode::rule;
  int64_t port = 0;
  bool autoLaunch = false;
  bool systemProxy = false;
  bool tunEnable = false;
  bool isStart = false;
  std::optional<std::string> locale;
  std::optional<Brightness> brightness;
  std::vector<Group> groups;
  SelectedMap selectedMap;
  bool showTrayTitle = false;
  bool operator==(const TrayState&) const = default;
  auto fields() const {
    return FieldList(Named("mode", mode), Named("port", port), Named("autoLaunch", autoLaunch),
                     Named("systemProxy", systemProxy), Named("tunEnable", tunEnable), Named("isStart", isStart),
                     Named("locale", locale), Named("brightness", brightness), Named("groups", groups),
                     Named("selectedMap", selectedMap), Named("showTrayTitle", showTrayTitle));
  }
};

struct DashboardState {
  static constexpr std::string_view kRecordName = "DashboardState";
  std::vector<DashboardWidget> dashboardWidgets;
  // Compared exactly, but printed with six significant digits: 1234.5678 and 1234.5679 are unequal
  // and both print as 1234.57. A NaN would make the record unequal to itself.
  double contentWidth = 0;  // logical pixels
  bool operator==(const DashboardState&) const = default;
  auto fields() const {
    return FieldList(Named("dashboardWidgets", dashboardWidgets), Named("contentWidth", contentWidth));
  }
};

// Several watched values as one.
template <class A, class B>
struct VM2 {
  // The name leaves out the element types, so VM2 instances of different types can share a text
  // and a hash; they cannot be compared with each other.
  static constexpr std::string_view kRecordName = "VM2";
  A a;
  B b;
  // Deleted by the compiler if A or B has no equality of its own. To be logged, both also need a
  // branch in TextOf.
  bool operator==(const VM2&) const = default;
  auto fields() const { return FieldList(Named("a", a), Named("b", b)); }
};
template <class A, class B, class C>
struct VM3 {
  static constexpr std::string_view kRecordName = "VM3";
  A a;
  B b;
  C c;
  // Values are compared by position, so swapping two equal-typed ones gives a different tuple.
  bool operator==(const VM3&) const = default;
  auto fields() const { return FieldList(Named("a", a), Named("b", b), Named("c", c)); }
};
template <class A, class B, class C, class D>
struct VM4 {
  static constexpr std::string_view kRecordName = "VM4";
  A a;
  B b;
  C c;
  D d;
  bool operator==(const VM4&) const = default;
  // The letters are the labels in the log, so the reader of a log must know which value the caller
  // put in which place.
  auto fields() const { return FieldList(Named("a", a), Named("b", b), Named("c", c), Named("d", d)); }
};

}  // namespace zelk::app
