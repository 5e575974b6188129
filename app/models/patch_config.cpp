/*
 * Reads and writes the kernel settings as JSON, and turns rule lines into records and back. The
 * fromJson methods share a pattern: a JsonReader collects the fields, and its error is checked
 * before the record is returned. PatchVortaConfig::fromJson joins the parts with differing
 * strictness: damaged tun and dns objects are replaced by defaults with a warning, while one bad
 * proxy group fails the whole read. Rules also travel as text: parse splits a line into fields and
 * rawValue joins them again, and both must agree on which field an action uses.
 */
#include "app/models/patch_config.h"

#include <algorithm>
#include <cctype>

#include "app/common/print/print.h"
#include "app/common/utils/indexing.h"
#include "app/common/utils/shown_value.h"
#include "app/common/utils/snowflake.h"
#include "app/models/record_json.h"

namespace zelk::app {
namespace {

// Strips blanks, tabs and line breaks at both ends; text made of nothing else gives an empty
// string. For " a b " the first and last kept positions are 1 and 3, so 3 - 1 + 1 = 3 characters
// remain.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string Upper(std::string s) {
  // std::toupper is defined only for EOF and values that fit an unsigned char, so the parameter
  // type keeps bytes above 127 from arriving as negative numbers.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

Json MapJson(const StringMap& m) {
  // Starting from an object makes an empty map come out as {} and not as null.
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

// ---- Tun ----

ui::Result<Tun> Tun::fromJson(const Json& j) {
  ui::JsonReader r(j, "tun");
  // d is never filled from the input; it only supplies the default for each key, so the defaults
  // have one source.
  Tun d, t;
  t.enable = r.Bool("enable", d.enable);
  t.device = r.String("device", d.device);
  t.autoRoute = r.Bool("auto-route", d.autoRoute);
  t.stack = ReadEnum(r, "stack", d.stack);
  t.dnsHijack = r.Strings("dns-hijack", d.dnsHijack);
  t.routeAddress = r.Strings("route-address", d.routeAddress);
  // The reader holds on to its error, so one check after the last field covers all of them.
  if (!r.ok()) return ui::Fail(r.error());
  return t;
}

// The caller gets a usable Tun in each case: a null pointer gives the defaults silently, a damaged
// object gives them with a warning. One bad field discards the whole record, so valid and default
// values are never mixed after an error.
Tun Tun::safeFormJson(const Json* j) {
  if (!j) return Tun{};
  auto t = fromJson(*j);
  if (t) return *t;
  WarnDamaged("tun config", t.error());
  return Tun{};
}

Json Tun::toJson() const {
  return Json{{"enable", enable},        {"device", device},
              {"auto-route", autoRoute}, {"stack", std::string(StoredName(stack))},
              {"dns-hijack", dnsHijack}, {"route-address", routeAddress}};
}

// The mode is unnamed because it has no influence: the result has automatic routing on and no
// route addresses. The changes go to a copy, so the stored settings keep their own values.
Tun Tun::getRealTun(RouteMode) const {
  Tun t = *this;
  t.autoRoute = true;
  t.routeAddress.clear();
  return t;
}

// ---- FallbackFilter, Dns ----

ui::Result<FallbackFilter> FallbackFilter::fromJson(const Json& j) {
  ui::JsonReader r(j, "fallback-filter");
  FallbackFilter d, f;
  f.geoip = r.Bool("geoip", d.geoip);
  f.geoipCode = r.String("geoip-code", d.geoipCode);
  f.geosite = r.Strings("geosite", d.geosite);
  f.ipcidr = r.Strings("ipcidr", d.ipcidr);
  f.domain = r.Strings("domain", d.domain);
  if (!r.ok()) return ui::Fail(r.error());
  return f;
}

Json FallbackFilter::toJson() const {
  return Json{
      {"geoip", geoip}, {"geoip-code", geoipCode}, {"geosite", geosite}, {"ipcidr", ipcidr}, {"domain", domain}};
}

ui::Result<Dns> Dns::fromJson(const Json& j) {
  ui::JsonReader r(j, "dns");
  Dns d, x;
  x.enable = r.Bool("enable", d.enable);
  x.listen = r.String("listen", d.listen);
  x.preferH3 = r.Bool("prefer-h3", d.preferH3);
  x.useHosts = r.Bool("use-hosts", d.useHosts);
  x.useSystemHosts = r.Bool("use-system-hosts", d.useSystemHosts);
  x.respectRules = r.Bool("respect-rules", d.respectRules);
  x.ipv6 = r.Bool("ipv6", d.ipv6);
  x.defaultNameserver = r.Strings("default-nameserver", d.defaultNameserver);
  x.enhancedMode = ReadEnum(r, "enhanced-mode", d.enhancedMode);
  x.fakeIpRange = r.String("fake-ip-range", d.fakeIpRange);
  x.fakeIpFilter = r.Strings("fake-ip-filter", d.fakeIpFilter);
  x.nameserverPolicy = r.Map("nameserver-policy", d.nameserverPolicy);
  x.nameserver = r.Strings("nameserver", d.nameserver);
  x.fallback = r.Strings("fallback", d.fallback);
  x.proxyServerNameserver = r.Strings("proxy-server-nameserver", d.proxyServerNameserver);
  x.directNameserver = r.Strings("direct-nameserver", d.directNameserver);
  x.directNameserverFollowPolicy = r.Bool("direct-nameserver-follow-policy", d.directNameserverFollowPolicy);
  // Without this object the filter keeps its defaults. If it is there, it is read strictly: an
  // error inside it fails the Dns as a whole, which safeDnsFromJson then answers with a default
  // Dns.
  if (const Json* ff = r.Object("fallback-filter")) {
    auto f = FallbackFilter::fromJson(*ff);
    if (!f) return ui::Fail(f.error());
    x.fallbackFilter = *f;
  }
  if (!r.ok()) return ui::Fail(r.error());
  return x;
}

// As with the tun settings, a single bad entry replaces the whole record by defaults, and the
// reader's error goes into the warning.
Dns Dns::safeDnsFromJson(const Json& j) {
  auto d = fromJson(j);
  if (d) return *d;
  WarnDamaged("dns config", d.error());
  return Dns{};
}

Json Dns::toJson() const {
  return Json{{"enable", enable},
              {"listen", listen},
              {"prefer-h3", preferH3},
              {"use-hosts", useHosts},
              {"use-system-hosts", useSystemHosts},
              {"respect-rules", respectRules},
              {"ipv6", ipv6},
              {"default-nameserver", defaultNameserver},
              {"enhanced-mode", std::string(StoredName(enhancedMode))},
              {"fake-ip-range", fakeIpRange},
              {"fake-ip-filter", fakeIpFilter},
              {"nameserver-policy", MapJson(nameserverPolicy)},
              {"nameserver", nameserver},
              {"fallback", fallback},
              {"proxy-server-nameserver", proxyServerNameserver},
              {"direct-nameserver", directNameserver},
              {"direct-nameserver-follow-policy", directNameserverFollowPolicy},
              {"fallback-filter", fallbackFilter.toJson()}};
}

// ---- GeoXUrl ----

std::array<std::string, 4> GeoXUrl::Defaults() {
  // One address for each resource, in the order mmdb, asn, geoip, geosite that raw() writes them
  // in. The position carries the meaning, so entries can't be reordered on their own.
  return {"https://github.com/Loyalsoldier/geoip/releases/latest/download/geoip.primedb",
          "https://github.com/Loyalsoldier/geoip/releases/latest/download/GeoLite2-ASN.mmdb",
          "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geoip.dat",
          "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geosite.dat"};
}

Json GeoXUrl::raw() const {
  Json o = Json::object();
  // Walks the enum, so the keys follow its order, and each value of it needs a slot in urls.
  for (GeoResource r : Values<GeoResource>()) o[std::string(StoredName(r))] = urls[Index(r)];
  return o;
}

// Returns a changed copy and leaves this record alone; the other addresses are carried over.
GeoXUrl GeoXUrl::copyWithResource(GeoResource r, std::string url) const {
  GeoXUrl g = *this;
  g.urls[Index(r)] = std::move(url);
  return g;
}

// ---- ProxyGroup ----

ui::Result<ProxyGroup> ProxyGroup::fromJson(const Json& j) {
  ui::JsonReader r(j, "proxy-group");
  ProxyGroup g;
  g.profileId = r.OptInt("profileId");
  auto id = r.OptInt("id");
  g.name = r.RequiredString("name");
  std::string type = r.RequiredString("type");
  // The type is looked up only while the reader has no error. Otherwise a missing type would be
  // reported as an unknown value, hiding the real cause.
  if (r.ok()) {
    auto t = FromStoredName<GroupType>(type);
    // ShownValue cuts a long value, so the size of the error doesn't follow the size of the input.
    if (!t) return ui::Fail(ui::Error::Format("proxy-group.type: unknown value " + ui::ShownValue(type)));
    g.type = *t;
  }
  g.proxies = r.OptStrings("proxies");
  g.use = r.OptStrings("use");
  g.interval = r.OptInt("interval");
  g.lazy = r.OptBool("lazy");
  g.disableUDP = r.OptBool("disable-udp");
  g.url = r.OptString("url");
  g.timeout = r.OptInt("timeout");
  g.maxFailedTimes = r.OptInt("max-failed-times");
  g.filter = r.OptString("filter");
  g.excludeFilter = r.OptString("exclude-filter");
  g.excludeType = r.OptString("exclude-type");
  g.expectedStatus = r.OptString("expected-status");
  g.includeAll = r.OptBool("include-all");
  g.includeAllProxies = r.OptBool("include-all-proxies");
  g.includeAllProviders = r.OptBool("include-all-providers");
  g.hidden = r.OptBool("hidden");
  g.icon = r.OptString("icon");
  g.order = r.OptString("order");
  if (!r.ok()) return ui::Fail(r.error());
  // The id read at the top is used only here, so a fresh one is drawn just for a group that has
  // passed all checks and brought no id.
  g.id = id ? *id : ui::FreshId();
  return g;
}

Json ProxyGroup::toJson() const {
  // Opt writes an absent field as null, so each group has the same keys whatever is set.
  return Json{{"profileId", Opt(profileId)},
              {"id", id},
              {"name", name},
              {"type", std::string(StoredName(type))},
              {"proxies", Opt(proxies)},
              {"use", Opt(use)},
              {"interval", Opt(interval)},
              {"lazy", Opt(lazy)},
              {"disable-udp", Opt(disableUDP)},
              {"url", Opt(url)},
              {"timeout", Opt(timeout)},
              {"max-failed-times", Opt(maxFailedTimes)},
              {"filter", Opt(filter)},
              {"exclude-filter", Opt(excludeFilter)},
              {"exclude-type", Opt(excludeType)},
              {"expected-status", Opt(expectedStatus)},
              {"include-all", Opt(includeAll)},
              {"include-all-proxies", Opt(includeAllProxies)},
              {"include-all-providers", Opt(includeAllProviders)},
              {"hidden", Opt(hidden)},
              {"icon", Opt(icon)},
              {"order", Opt(order)}};
}

// ---- Rule ----

ui::Result<Rule> Rule::fromJson(const Json& j) {
  ui::JsonReader r(j, "rule");
  Rule x;
  // A record without an id gets -1 here, whereas parse draws a fresh id.
  x.id = r.Int("id", -1);
  x.ruleAction = ReadEnum(r, "ruleAction", RuleAction::DOMAIN);
  x.content = r.OptString("content");
  x.ruleTarget = r.OptString("ruleTarget");
  x.ruleProvider = r.OptString("ruleProvider");
  x.subRule = r.OptString("subRule");
  x.noResolve = r.Bool("noResolve", false);
  x.src = r.Bool("src", false);
  x.order = r.OptString("order");
  if (!r.ok()) return ui::Fail(r.error());
  return x;
}

Json Rule::toJson() const {
  return Json{{"id", id},
              {"ruleAction", std::string(Name(ruleAction))},
              {"content", Opt(content)},
              {"ruleTarget", Opt(ruleTarget)},
              {"ruleProvider", Opt(ruleProvider)},
              {"subRule", Opt(subRule)},
              {"noResolve", noResolve},
              {"src", src},
              {"order", Opt(order)}};
}

Rule Rule::parse(const std::string& line, std::optional<int64_t> id) {
  Rule rule;
  rule.id = id ? *id : ui::FreshId();
  std::vector<std::string> parts;
  size_t start = 0;
  // The piece after the last comma is stored before the loop ends, so parts has at least one
  // entry, even for an empty line, and parts[0] below is valid.
  for (;;) {
    size_t comma = line.find(',', start);
    parts.push_back(
        Trim(std::string_view(line).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Without a keyword the rest of the line is disregarded: "  ,x,y" gives the default action with
  // the target DIRECT.
  if (line.empty() || parts[0].empty()) {
    rule.ruleTarget = "DIRECT";
    return rule;
  }
  std::string head = Upper(parts[0]);
  // If no keyword matches, the action keeps its default, so "WHATEVER,a.com,Proxy" becomes a
  // DOMAIN rule.
  for (RuleAction a : Values<RuleAction>()) {
    if (Keyword(a) == head) {
      rule.ruleAction = a;
      break;
    }
  }
  std::vector<std::string> args;
  // The two flags count wherever they stand and are matched with their case. What is left after
  // the keyword, without flags and empty parts, forms the arguments, so the positions below refer
  // to args and not to the line.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "src") rule.src = true;
    if (parts[i] == "no-resolve") rule.noResolve = true;
    if (i > 0 && !parts[i].empty() && parts[i] != "src" && parts[i] != "no-resolve") args.push_back(parts[i]);
  }
  std::optional<std::string> payload, target;
  if (rule.ruleAction == RuleAction::MATCH) {
    if (!args.empty()) target = args[0];
  } else if (HasCommaPayload(rule.ruleAction)) {
    // The payload may hold commas, so the target is the last argument and the ones before it are
    // joined again. "AND,((DOMAIN,a.com),(NETWORK,udp)),REJECT" gives five arguments: REJECT is
    // the target, and the first four become "((DOMAIN,a.com),(NETWORK,udp))".
    if (!args.empty()) target = args.back();
    // A single argument has already been taken as the target, so the payload stays absent.
    if (args.size() >= 2) {
      std::string joined;
      for (size_t i = 0; i + 1 < args.size(); ++i) joined += (i ? "," : "") + args[i];
      payload = joined;
    }
  } else {
    // Other actions go by position: the payload comes first, then the target, and further
    // arguments are dropped.
    if (!args.empty()) payload = args[0];
    if (args.size() > 1) target = args[1];
  }
  if (payload && payload->empty()) payload.reset();
  if (target && target->empty()) target.reset();
  // The action decides which fields hold the payload and the target. rawValue and isInjectable
  // make the same choice, so a change here has to be made there too.
  if (rule.ruleAction == RuleAction::RULE_SET) {
    rule.ruleProvider = payload;
  } else {
    rule.content = payload;
  }
  if (rule.ruleAction == RuleAction::SUB_RULE) {
    rule.subRule = target;
  } else {
    rule.ruleTarget = target;
  }
  return rule;
}

// Builds the line from the fields and leaves out those that are absent or empty. The spelling of
// the input isn't kept: "domain-suffix, example.com , Proxy" comes back as
// "DOMAIN-SUFFIX,example.com,Proxy".
std::string Rule::rawValue() const {
  std::string out = Keyword(ruleAction);
  const auto& payload = ruleAction == RuleAction::RULE_SET ? ruleProvider : content;
  const auto& target = ruleAction == RuleAction::SUB_RULE ? subRule : ruleTarget;
  if (payload && !payload->empty()) out += "," + *payload;
  if (target && !target->empty()) out += "," + *target;
  // Flags are printed only for actions that take them, and src comes first whatever the order in
  // the input. On other actions a flag stays in the record but doesn't show in the line.
  if (HasParams(ruleAction)) {
    if (src) out += ",src";
    if (noResolve) out += ",no-resolve";
  }
  return out;
}

// Requires a target that isn't blank and, except for MATCH, a payload that isn't blank either. The
// trimming matters for rules that didn't come from parse, such as those read from JSON, whose
// fields may consist of blanks.
bool Rule::isInjectable() const {
  const auto& target = ruleAction == RuleAction::SUB_RULE ? subRule : ruleTarget;
  if (!target || Trim(*target).empty()) return false;
  if (ruleAction == RuleAction::MATCH) return true;
  const auto& payload = ruleAction == RuleAction::RULE_SET ? ruleProvider : content;
  return payload && !Trim(*payload).empty();
}

// Gives a rule without an order a key that sorts before following, or a first key if nothing
// follows. An order that is already set is kept without comparing it to following. If no key can
// be made, the error is passed on and no rule is returned.
ui::Result<Rule> Rule::autoOrder(const std::optional<std::string>& following) const {
  if (order && !order->empty()) return *this;
  auto key = ui::generateKeyBetween(std::nullopt, following);
  if (!key) return ui::Fail(key.error());
  Rule r = *this;
  r.order = *key;
  return r;
}

// Puts the rule in place of the first one with the same id, or at the front if the id is new. The
// list passed in isn't changed.
std::vector<Rule> copyAndPut(const std::vector<Rule>& rules, const Rule& rule) {
  std::vector<Rule> out = rules;
  for (auto& r : out) {
    if (r.id == rule.id) {
      r = rule;
      return out;
    }
  }
  out.insert(out.begin(), rule);
  return out;
}

// ---- PatchVortaConfig ----

ui::Result<PatchVortaConfig> PatchVortaConfig::fromJson(const Json& j) {
  ui::JsonReader r(j, "patchVortaConfig");
  PatchVortaConfig d, c;
  c.mixedPort = r.Int("mixed-port", d.mixedPort);
  c.socksPort = r.Int("socks-port", d.socksPort);
  c.port = r.Int("port", d.port);
  c.redirPort = r.Int("redir-port", d.redirPort);
  c.tproxyPort = r.Int("tproxy-port", d.tproxyPort);
  c.mode = ReadEnum(r, "mode", d.mode);
  c.allowLan = r.Bool("allow-lan", d.allowLan);
  c.logLevel = ReadEnum(r, "log-level", d.logLevel);
  c.ipv6 = r.Bool("ipv6", d.ipv6);
  // The extra argument is the value for an unknown text, so a name this enum lacks reads as off.
  // mode and log-level are read without one, and an unknown text there fails the whole config.
  c.findProcessMode =
      ReadEnum(r, "find-process-mode", d.findProcessMode, std::optional<FindProcessMode>(FindProcessMode::off));
  c.interfaceNameMode = ReadEnum(r, "interface-name-mode", d.interfaceNameMode,
                                 std::optional<InterfaceNameMode>(InterfaceNameMode::clear));
  c.interfaceName = r.String("interface-name");
  c.keepAliveInterval = r.Int("keep-alive-interval", d.keepAliveInterval);
  c.unifiedDelay = r.Bool("unified-delay", d.unifiedDelay);
  c.tcpConcurrent = r.Bool("tcp-concurrent", d.tcpConcurrent);
  // Damage inside the object is dealt with by the safe reader and doesn't set an error in r. A tun
  // that isn't an object at all still fails the read.
  if (const Json* tun = r.Object("tun")) c.tun = Tun::safeFormJson(tun);
  if (const Json* dns = r.Object("dns")) c.dns = Dns::safeDnsFromJson(*dns);
  if (const Json* geo = r.Object("geox-url")) {
    for (auto it = geo->begin(); it != geo->end(); ++it) {
      auto res = GeoResourceFromJson(it.key());
      // Skipped entries leave the default address of their resource in place, so an empty string
      // can't clear it.
      if (!res || !it->is_string() || it->get<std::string>().empty()) continue;
      c.geoXUrl.urls[Index(*res)] = it->get<std::string>();
    }
  }
  c.geodataLoader = ReadEnum(r, "geodata-loader", d.geodataLoader);
  c.geoAutoUpdate = r.Bool("geo-auto-update", d.geoAutoUpdate);
  c.geoUpdateInterval = r.Int("geo-update-interval", d.geoUpdateInterval);
  if (const Json* groups = r.Raw("proxy-groups")) {
    if (!groups->is_array()) return ui::Fail(ui::Error::Format("patchVortaConfig.proxy-groups: expected a list"));
    for (const auto& g : *groups) {
      auto pg = ProxyGroup::fromJson(g);
      // There is no fallback for groups: one that can't be read fails the whole config instead of
      // being left out.
      if (!pg) return ui::Fail(pg.error());
      c.proxyGroups.push_back(std::move(*pg));
    }
  }
  c.rule = r.Strings("rule");
  c.globalUa = r.OptString("global-ua");
  c.externalController = ReadEnum(r, "external-controller", d.externalController);
  c.externalControllerSecret = r.String("external-controller-secret", d.externalControllerSecret);
  c.hosts = r.Map("hosts");
  // Errors of the plain fields are reported only here, so a bad group returned above takes
  // precedence over them.
  if (!r.ok()) return ui::Fail(r.error());
  return c;
}

Json PatchVortaConfig::toJson() const {
  // Starts as a list so that a config without groups writes [], which passes the list check in
  // fromJson.
  Json groups = Json::array();
  for (const auto& g : proxyGroups) groups.push_back(g.toJson());
  // All keys are written whatever their values, and they have to match the names that fromJson
  // reads; a key renamed on one side alone would read back as its default.
  return Json{{"mixed-port", mixedPort},
              {"socks-port", socksPort},
              {"port", port},
              {"redir-port", redirPort},
              {"tproxy-port", tproxyPort},
              {"mode", std::string(StoredName(mode))},
              {"allow-lan", allowLan},
              {"log-level", std::string(StoredName(logLevel))},
              {"ipv6", ipv6},
              {"find-process-mode", std::string(StoredName(findProcessMode))},
              {"interface-name-mode", std::string(StoredName(interfaceNameMode))},
              {"interface-name", interfaceName},
              {"keep-alive-interval", keepAliveInterval},
              {"unified-delay", unifiedDelay},
              {"tcp-concurrent", tcpConcurrent},
              {"tun", tun.toJson()},
              {"dns", dns.toJson()},
              {"geox-url", geoXUrl.raw()},
              {"geodata-loader", std::string(StoredName(geodataLoader))},
              {"geo-auto-update", geoAutoUpdate},
              {"geo-update-interval", geoUpdateInterval},
              {"proxy-groups", groups},
              {"rule", rule},
              {"global-ua", Opt(globalUa)},
              {"external-controller", std::string(StoredName(externalController))},
              {"external-controller-secret", externalControllerSecret},
              {"hosts", MapJson(hosts)}};
}

}  // namespace zelk::app
