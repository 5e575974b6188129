// The user's own kernel settings (merged into every kernel configuration the UI builds), with
// the TUN, DNS, proxy group and rule records they are made of. JSON keys are the kernel's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/common/json/json_reader.h"
#include "app/enum/enum.h"

namespace zelk::app {

using ui::Json;
using ui::StringMap;

struct Tun {
  bool enable = false;
  std::string device = "Zelk云";
  bool autoRoute = false;
  TunStack stack = TunStack::mixed;
  std::vector<std::string> dnsHijack{"any:53"};
  std::vector<std::string> routeAddress;
  bool operator==(const Tun&) const = default;

  static ui::Result<Tun> fromJson(const Json& j);
  // Never fails: a damaged object is replaced by the defaults with a warning.
  static Tun safeFormJson(const Json* j);
  Json toJson() const;
  // What the kernel gets on this platform: routing set up by the kernel, no route list.
  Tun getRealTun(RouteMode mode) const;
};

struct FallbackFilter {
  bool geoip = true;
  std::string geoipCode = "CN";
  std::vector<std::string> geosite;
  std::vector<std::string> ipcidr{"240.0.0.0/4"};
  std::vector<std::string> domain{"+.google.com", "+.facebook.com", "+.youtube.com"};
  bool operator==(const FallbackFilter&) const = default;
  static ui::Result<FallbackFilter> fromJson(const Json& j);
  Json toJson() const;
};

struct Dns {
  bool enable = true;
  std::string listen = "0.0.0.0:1053";
  bool preferH3 = false;
  bool useHosts = true;
  bool useSystemHosts = true;
  bool respectRules = false;
  bool ipv6 = true;
  std::vector<std::string> defaultNameserver{"223.5.5.5"};
  DnsMode enhancedMode = DnsMode::fakeIp;
  std::string fakeIpRange = "198.18.0.1/16";
  std::vector<std::string> fakeIpFilter{"*.lan", "localhost.ptlogin2.qq.com"};
  StringMap nameserverPolicy{{"www.baidu.com", "114.114.114.114"},
                             {"+.internal.crop.com", "10.0.0.1"},
                             {"geosite:cn", "https://doh.pub/dns-query"}};
  std::vector<std::string> nameserver{"https://doh.pub/dns-query", "https://dns.alidns.com/dns-query"};
  std::vector<std::string> fallback{"tls://8.8.4.4", "tls://1.1.1.1"};
  std::vector<std::string> proxyServerNameserver{"https://doh.pub/dns-query"};
  std::vector<std::string> directNameserver;
  bool directNameserverFollowPolicy = false;
  FallbackFilter fallbackFilter;
  bool operator==(const Dns&) const = default;

  static ui::Result<Dns> fromJson(const Json& j);
  static Dns safeDnsFromJson(const Json& j);
  Json toJson() const;
};

// Download URLs of the four geo databases, by GeoResource index.
struct GeoXUrl {
  std::array<std::string, 4> urls = Defaults();
  bool operator==(const GeoXUrl&) const = default;
  static std::array<std::string, 4> Defaults();
  const std::string& operator[](GeoResource r) const { return urls[Index(r)]; }
  // The kernel's keys "mmdb", "asn", "geoip", "geosite".
  Json raw() const;
  GeoXUrl copyWithResource(GeoResource r, std::string url) const;
};

struct ProxyGroup {
  std::optional<int64_t> profileId;
  int64_t id = 0;
  std::string name;
  GroupType type = GroupType::Selector;
  std::optional<std::vector<std::string>> proxies;
  std::optional<std::vector<std::string>> use;
  std::optional<int64_t> interval;
  std::optional<bool> lazy;
  std::optional<bool> disableUDP;
  std::optional<std::string> url;
  std::optional<int64_t> timeout;
  std::optional<int64_t> maxFailedTimes;
  std::optional<std::string> filter;
  std::optional<std::string> excludeFilter;
  std::optional<std::string> excludeType;
  std::optional<std::string> expectedStatus;
  std::optional<bool> includeAll;
  std::optional<bool> includeAllProxies;
  std::optional<bool> includeAllProviders;
  std::optional<bool> hidden;
  std::optional<std::string> icon;
  std::optional<std::string> order;
  bool operator==(const ProxyGroup&) const = default;
  static ui::Result<ProxyGroup> fromJson(const Json& j);
  Json toJson() const;
};

struct Rule {
  int64_t id = -1;
  RuleAction ruleAction = RuleAction::DOMAIN;
  std::optional<std::string> content;
  std::optional<std::string> ruleTarget;
  std::optional<std::string> ruleProvider;
  std::optional<std::string> subRule;
  bool noResolve = false;
  bool src = false;
  std::optional<std::string> order;
  bool operator==(const Rule&) const = default;

  static ui::Result<Rule> fromJson(const Json& j);
  Json toJson() const;
  // A rule line; without an id the rule gets a fresh one.
  static Rule parse(const std::string& line, std::optional<int64_t> id = std::nullopt);
  std::string rawValue() const;
  bool isInjectable() const;
  ui::Result<Rule> autoOrder(const std::optional<std::string>& following) const;
};

// The list with the rule put in by id: replaced in place, or inserted at the front.
std::vector<Rule> copyAndPut(const std::vector<Rule>& rules, const Rule& rule);

struct PatchVortaConfig {
  int64_t mixedPort = 7892;
  int64_t socksPort = 0;
  int64_t port = 0;
  int64_t redirPort = 0;
  int64_t tproxyPort = 0;
  Mode mode = Mode::rule;
  bool allowLan = false;
  LogLevel logLevel = LogLevel::error;
  bool ipv6 = true;
  FindProcessMode findProcessMode = FindProcessMode::always;
  InterfaceNameMode interfaceNameMode = InterfaceNameMode::clear;
  std::string interfaceName;
  int64_t keepAliveInterval = 30;
  bool unifiedDelay = true;
  bool tcpConcurrent = true;
  Tun tun;
  Dns dns;
  GeoXUrl geoXUrl;
  GeodataLoader geodataLoader = GeodataLoader::memconservative;
  bool geoAutoUpdate = false;
  int64_t geoUpdateInterval = 24;
  std::vector<ProxyGroup> proxyGroups;
  std::vector<std::string> rule;
  std::optional<std::string> globalUa;
  ExternalControllerStatus externalController = ExternalControllerStatus::close;
  // Drawn when the control server is first turned on; an external dashboard authenticates with it.
  std::string externalControllerSecret;
  StringMap hosts;
  bool operator==(const PatchVortaConfig&) const = default;

  static ui::Result<PatchVortaConfig> fromJson(const Json& j);
  Json toJson() const;
};

// Copy with changes: CopyWith(record, [](auto& r) { r.mixedPort = 1; }).
template <class R, class F>
R CopyWith(const R& record, F&& change) {
  R copy = record;
  change(copy);
  return copy;
}

}  // namespace zelk::app
