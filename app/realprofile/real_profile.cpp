/*
 * Turns a MakeRealProfileState into YAML text and its MD5 by copying the raw configuration and
 * overwriting it section by section. Build drives the work on one local JSON document: EnsureMap
 * opens missing sections, MergeDns settles the dns section, and BuildRules makes the rule list,
 * for which it must still find the document's own rules in place. Values of an unexpected shape
 * raise JSON exceptions in the helpers, and _makeRealProfileTask turns those into a format
 * failure. makeRealProfileTask runs the same code on a worker, with a state that the job owns.
 */
#include "app/realprofile/real_profile.h"

#include <string_view>

#include "app/common/async/worker.h"
#include "app/common/crypto/crypto.h"
#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/profile/sanitize.h"
#include "app/realprofile/yaml_writer.h"

namespace zelk::app {
namespace {

using ui::Json;

// A hosts or nameserver-policy value: a list when the user typed several addresses, else the
// text exactly as typed.
Json SplitAddressValue(const std::string& value) {
  static constexpr std::string_view kSeparators = ", ;";
  std::vector<std::string> pieces;
  // A run of separators counts as one and leaves no empty piece: in "a,,b" the pieces start at 0
  // and 3, giving "a" and "b".
  for (size_t at = value.find_first_not_of(kSeparators); at != std::string::npos;) {
    const size_t end = value.find_first_of(kSeparators, at);
    pieces.push_back(value.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? end : value.find_first_not_of(kSeparators, end);
  }
  if (pieces.size() >= 2) return Json(pieces);
  return Json(value);
}

// On a document that is not an object, find gives end(), so the key counts as missing.
bool MissingOrNull(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it == doc.end() || it->is_null();
}

// A value that is neither missing nor null stays, whatever its kind; indexing a list or a text by
// name afterwards throws and so fails the build.
void EnsureMap(Json& doc, const char* key) {
  if (MissingOrNull(doc, key)) doc[key] = Json::object();
}

// Looks at the target, not the action, in either letter case: DOMAIN,a.com,match counts.
bool IsMatchTarget(const Rule& rule) { return rule.ruleTarget && ui::Upper(*rule.ruleTarget) == "MATCH"; }

void LogSkipped(int64_t skipped, const char* what) {
  if (skipped > 0) {
    ui::commonPrint().log("[profile] skipped " + std::to_string(skipped) + " invalid " + what + " rule(s)",
                          ui::PrintLevel::debug);
  }
}

// Custom rules replace the document's rules entirely, and then neither the added rules nor the
// match target matter. Otherwise the added rules go in front of the document's own.
std::vector<std::string> BuildRules(const Json& doc, const MakeRealProfileState& s) {
  if (!s.rules.empty()) {
    auto sanitized = sanitizeRuleLines(s.rules);
    LogSkipped(sanitized.skipped, "custom");
    return sanitized.lines;
  }
  std::vector<std::string> base;
  // Throws unless the value is a list of texts, so a single number among the rules fails the
  // build.
  if (!MissingOrNull(doc, "rules")) base = doc.at("rules").get<std::vector<std::string>>();
  if (s.addedRules.empty()) return base;

  bool anyMatch = false;
  for (const auto& rule : s.addedRules) anyMatch = anyMatch || IsMatchTarget(rule);
  std::optional<std::string> target;
  if (s.matchTarget) {
    if (auto trimmed = ui::Trim(*s.matchTarget); !trimmed.empty()) target = trimmed;
  }
  // Without a given target the document's last MATCH rule supplies it, hence the walk from the
  // end: with MATCH,Old first and MATCH,Last at the end, the target is Last.
  if (anyMatch && !target) {
    for (auto it = base.rbegin(); it != base.rend(); ++it) {
      Rule parsed = Rule::parse(*it);
      if (parsed.ruleAction == RuleAction::MATCH && parsed.ruleTarget && !parsed.ruleTarget->empty()) {
        target = parsed.ruleTarget;
        break;
      }
    }
  }
  std::vector<Rule> added = s.addedRules;
  // When no target was found, the added rules keep the word as it was typed.
  if (target) {
    for (auto& rule : added) {
      if (IsMatchTarget(rule)) rule.ruleTarget = target;
    }
  }
  auto sanitized = sanitizeRuleLines(added);
  LogSkipped(sanitized.skipped, "added");
  std::vector<std::string> lines = std::move(sanitized.lines);
  lines.insert(lines.end(), base.begin(), base.end());
  return lines;
}

void MergeDns(Json& doc, const MakeRealProfileState& s) {
  const auto& patch = s.realPatchConfig;
  EnsureMap(doc, "dns");
  // Works on a copy that is written back at the end. A dns value that is not a map is replaced by
  // an empty one here instead of failing the build.
  Json dns = doc["dns"].is_object() ? doc["dns"] : Json::object();
  auto enable = dns.find("enable");
  // Only a boolean true counts as enabled; a missing key or the text "true" lets the patch in.
  bool enabled = enable != dns.end() && enable->is_boolean() && enable->get<bool>();
  if (s.overrideDns || !enabled) {
    Json policy = Json::object();
    for (const auto& [key, value] : patch.dns.nameserverPolicy) policy[key] = SplitAddressValue(value);
    for (const auto& [key, value] : patch.dns.toJson().items()) dns[key] = value;
    // Set after the copy loop, so the split values replace whatever toJson put under this key.
    // Document keys that the patch does not name survive.
    dns["nameserver-policy"] = std::move(policy);
  }
  // The user's hosts need dns switched on to be used, so they turn it on even where the document
  // or the patch left it off.
  if (!patch.hosts.empty()) {
    dns["enable"] = true;
    dns["use-hosts"] = true;
  }
  // Comes after the patch, so the entry is appended to whichever nameserver list won.
  if (s.appendSystemDns) {
    std::vector<std::string> servers;
    if (auto it = dns.find("nameserver"); it != dns.end()) servers = it->get<std::vector<std::string>>();
    if (std::find(servers.begin(), servers.end(), "system://") == servers.end()) {
      servers.push_back("system://");
      dns["nameserver"] = servers;
    }
  }
  doc["dns"] = std::move(dns);
}

RealProfile Build(const MakeRealProfileState& s) {
  const auto& patch = s.realPatchConfig;
  Json doc = s.rawConfig.is_object() ? s.rawConfig : Json::object();

  // These keys are written empty even when the document lacks them, and they overwrite any value
  // it has.
  for (const char* key :
       {"external-controller", "external-controller-tls", "external-controller-unix", "external-controller-pipe",
        "external-ui", "external-ui-url", "external-ui-name", "external-doh-server", "secret"}) {
    doc[key] = "";
  }
  // In the remaining mode, follow, the document's own interface-name stays, or stays absent.
  if (patch.interfaceNameMode == InterfaceNameMode::clear) doc["interface-name"] = "";
  if (patch.interfaceNameMode == InterfaceNameMode::custom) doc["interface-name"] = patch.interfaceName;

  doc["tcp-concurrent"] = patch.tcpConcurrent;
  doc["unified-delay"] = patch.unifiedDelay;
  doc["ipv6"] = patch.ipv6;
  doc["log-level"] = Name(patch.logLevel);
  doc["keep-alive-interval"] = patch.keepAliveInterval;
  doc["mixed-port"] = patch.mixedPort;
  doc["port"] = patch.port;
  doc["socks-port"] = patch.socksPort;
  doc["redir-port"] = patch.redirPort;
  doc["tproxy-port"] = patch.tproxyPort;
  doc["find-process-mode"] = Name(patch.findProcessMode);
  doc["allow-lan"] = patch.allowLan;
  doc["authentication"] = s.authentication;
  doc["skip-auth-prefixes"] = Json::array();
  doc["mode"] = Name(patch.mode);

  // The section is merged key by key, so keys not set here, such as mtu, keep the document's
  // values.
  EnsureMap(doc, "tun");
  Json& tun = doc["tun"];
  tun["enable"] = patch.tun.enable;
  tun["device"] = patch.tun.device;
  tun["dns-hijack"] = patch.tun.dnsHijack;
  tun["stack"] = Name(patch.tun.stack);
  tun["route-address"] = patch.tun.routeAddress;
  tun["auto-route"] = patch.tun.autoRoute;

  doc["geodata-loader"] = Name(patch.geodataLoader);

  if (auto sniffer = doc.find("sniffer"); sniffer != doc.end() && sniffer->contains("sniff")) {
    Json& sniff = (*sniffer)["sniff"];
    // Walking a list with items() would pass without an error, so the wrong shape is rejected by
    // hand, with the library's exception type that _makeRealProfileTask catches.
    if (!sniff.is_object()) throw Json::type_error::create(302, "sniffer.sniff must be a map", &sniff);
    for (auto& [protocol, entry] : sniff.items()) {
      auto ports = entry.find("ports");
      if (ports == entry.end() || !ports->is_array()) continue;
      Json texts = Json::array();
      // Numbers become text and texts stay as they are: [443, "8000-9000"] gives ["443",
      // "8000-9000"].
      for (const auto& port : *ports) texts.push_back(port.is_string() ? port.get<std::string>() : port.dump());
      *ports = std::move(texts);
    }
  }

  EnsureMap(doc, "profile");
  confineProviders(doc, "proxy-providers", "proxies", s.profilesPath, s.profileId);
  confineProviders(doc, "rule-providers", "rules", s.profilesPath, s.profileId);
  doc["profile"]["store-selected"] = false;

  doc["geox-url"] = patch.geoXUrl.raw();
  doc["geo-auto-update"] = patch.geoAutoUpdate;
  doc["geo-update-interval"] = patch.geoUpdateInterval;
  doc["global-ua"] = patch.globalUa ? *patch.globalUa : s.defaultUA;

  EnsureMap(doc, "hosts");
  // A host the user set wins over the document's entry of the same name; the others remain.
  for (const auto& [name, value] : patch.hosts) doc["hosts"][name] = SplitAddressValue(value);

  MergeDns(doc, s);

  // Computed before doc["rules"] is overwritten below, since the document's own rules are an
  // input.
  std::vector<std::string> rules = BuildRules(doc, s);
  // With no custom groups the document's proxy-groups stay untouched.
  if (!s.proxyGroups.empty()) {
    auto groups = sanitizeCustomProxyGroups(s.proxyGroups, doc);
    if (groups.droppedRefs > 0 || groups.retainedSubscriptionGroups > 0) {
      ui::commonPrint().log("[profile] proxy-groups sanitize: dropped=" + std::to_string(groups.droppedRefs) +
                                ", retainedSubGroups=" + std::to_string(groups.retainedSubscriptionGroups),
                            ui::PrintLevel::debug);
    }
    doc["proxy-groups"] = std::move(groups.proxyGroups);
  }
  doc["rules"] = std::move(rules);

  RealProfile result;
  result.yaml = Yaml::instance().encode(doc);
  // Hashes the finished text, so a change in any emitted value shows in the MD5.
  result.md5 = ui::Md5Hex(result.yaml);
  return result;
}

}  // namespace

ui::Result<RealProfile> _makeRealProfileTask(const MakeRealProfileState& state) {
  try {
    return Build(state);
  } catch (const Json::exception& e) {
    return ui::Fail(ui::Error::Format(e.what()));
  }
}

ui::Future<ui::Result<RealProfile>> makeRealProfileTask(MakeRealProfileState state) {
  // The job owns the state, so it does not depend on the caller's object while the worker runs.
  return ui::OnWorker([state = std::move(state)] { return _makeRealProfileTask(state); });
}

}  // namespace zelk::app
