/*
 * Turns the raw `dns` section into the checked settings record, or into the first error it meets.
 * parseDNS drives the work: it tests cross-field requirements, parses server lists and policies,
 * then builds the fake-IP and fallback parts, which read lists and ranges already stored in the
 * result. Rule sets are looked up in the provider table passed in, so that table has to be filled
 * beforehand. Separately, loading the program registers the name-server parser with the tunnel DNS
 * adapter.
 */
#include "kernel/config/dns.h"

#include <algorithm>
#include <utility>

#include "kernel/adapter/outbound/tunneldns/tunneldns.h"
#include "kernel/common/convert/url.h"
#include "kernel/common/netio/addr.h"
#include "kernel/component/cidr/ip_cidr_set.h"
#include "kernel/component/trie/domain.h"
#include "kernel/config/rules.h"
#include "kernel/config/text_values.h"
#include "kernel/rules/common/payload.h"
#include "kernel/rules/parse.h"

namespace zelk::config {
namespace {

// Keys match these prefixes in any letter case but are rewritten with this lowercase spelling,
// which the case-sensitive starts_with tests in parseNameServerPolicy rely on.
constexpr std::string_view kGeoSitePrefix = "geosite:";
constexpr std::string_view kRuleSetPrefix = "rule-set:";

// The part after the first colon, up to the next one.
std::string_view NamesAfterPrefix(std::string_view key) {
  // For "rule-set:a,b:c" the result is "a,b". Without a colon, find gives npos, adding 1 wraps to
  // 0, and the search starts at the beginning of the key.
  std::string_view rest = key.substr(key.find(':') + 1);
  return rest.substr(0, rest.find(':'));
}

std::vector<std::string> Texts(const TextList& list) { return list ? *list : std::vector<std::string>{}; }

Result<std::vector<dns::NameServer>> Servers(const TextList& list, bool respectRules, bool preferH3) {
  return parseNameServer(Texts(list), respectRules, preferH3);
}

bool IsBareIP(std::string_view text) { return netio::ParseIP(text).has_value(); }

Result<fakeip::PoolPtr> NewPool(const IPPrefix& range, bool persistence) {
  return fakeip::New(fakeip::Prefix{range.Addr, range.Bits}, fakeip::kDefaultPoolSize, persistence);
}

// Rule mode fills Rules and returns early, leaving Host empty and the fallback servers unused;
// other modes fill Host from the filter patterns plus the fallback server addresses.
Result<fakeip::SkipperPtr> FakeIPSkipper(const RawDNS& raw, const std::vector<dns::NameServer>& fallback,
                                         const RuleProviderTable& ruleProviders) {
  auto skipper = std::make_shared<fakeip::Skipper>();
  skipper->Mode = raw.FakeIPFilterMode;
  if (raw.FakeIPFilterMode == api::FilterMode::Rule) {
    auto rules = parseFakeIPRules(Texts(raw.FakeIPFilter), ruleProviders);
    if (!rules) return Fail(std::move(rules.error()));
    skipper->Rules = std::move(*rules);
    return fakeip::SkipperPtr(std::move(skipper));
  }
  std::optional<trie::DomainSetBuilder> builder;
  if (!fallback.empty()) {
    builder.emplace();
    for (const dns::NameServer& ns : fallback) {
      if (IsBareIP(ns.Addr)) continue;
      // A fallback address the builder refuses costs only a warning, whereas an error from
      // parseDomain below fails the whole section.
      if (auto ok = builder->Insert(ns.Addr); !ok) {
        log::Warnln("skip fallback nameserver in fake-ip filter: {}", ok.error().Message());
      }
    }
  }
  auto host = parseDomain(Texts(raw.FakeIPFilter), builder ? &*builder : nullptr, "dns.fake-ip-filter", ruleProviders);
  if (!host) return Fail(std::move(host.error()));
  skipper->Host = std::move(*host);
  return fakeip::SkipperPtr(std::move(skipper));
}

// Appends to the two filter lists of `out` in a fixed order: GeoIP before CIDR ranges, domain
// patterns before geosite. An error can leave `out` partly filled; parseDNS then returns the error
// and drops the record.
Result<void> FallbackFilter(const RawFallbackFilter& raw, DNS& out) {
  if (raw.GeoIP) {
    auto geoip = newGeoIPFallbackFilter(raw.GeoIPCode, "dns.fallback-filter.geoip");
    if (!geoip) return Failf("load GeoIP dns fallback filter error, {}", geoip.error());
    out.FallbackIPFilter.push_back(std::move(*geoip));
  }
  if (raw.IPCIDR && !raw.IPCIDR->empty()) {
    auto set = std::make_shared<cidr::IpCidrSet>();
    for (std::size_t k = 0; k < raw.IPCIDR->size(); ++k) {
      if (auto ok = set->AddIpCidrForString((*raw.IPCIDR)[k]); !ok) {
        return Failf("DNS FallbackIP[{}] format error: {}", k, ok.error());
      }
    }
    if (auto ok = set->Merge(); !ok) return Fail(std::move(ok.error()));
    out.FallbackIPFilter.push_back(std::move(set));
  }
  if (raw.Domain && !raw.Domain->empty()) {
    // All patterns go into one matcher, while each geosite entry below gets its own. Two patterns
    // and two geosite names therefore add three matchers.
    trie::DomainSetBuilder builder;
    for (std::size_t k = 0; k < raw.Domain->size(); ++k) {
      if (auto ok = builder.Insert((*raw.Domain)[k]); !ok) {
        return Failf("DNS FallbackDomain[{}] format error: {}", k, ok.error());
      }
    }
    out.FallbackDomainFilter.push_back(builder.Build());
  }
  if (raw.GeoSite && !raw.GeoSite->empty()) {
    log::Warnln("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
    for (std::size_t k = 0; k < raw.GeoSite->size(); ++k) {
      auto matcher = newGeoSiteMatcher((*raw.GeoSite)[k], "dns.fallback-filter.geosite");
      if (!matcher) return Failf("DNS FallbackGeosite[{}] format error: {}", k, matcher.error());
      out.FallbackDomainFilter.push_back(std::move(*matcher));
    }
  }
  return {};
}

}  // namespace

// Works in two passes. The first expands each key into one policy per name, all carrying the same
// servers: "rule-set:a,b" becomes "rule-set:a" and "rule-set:b". The second swaps prefixed names
// for matchers and validates the rest as domains, so a finished policy keeps its Domain only when
// it has no Matcher.
Result<std::vector<dns::Policy>> parseNameServerPolicy(const PolicyMap& policies, std::string_view label,
                                                       const RuleProviderTable& ruleProviders, bool respectRules,
                                                       bool preferH3) {
  std::vector<dns::Policy> out;
  if (!policies) return out;
  for (auto* p = policies->Oldest(); p != nullptr; p = p->Next()) {
    auto texts = ValueTexts(p->Value);
    if (!texts) return Fail(std::move(texts.error()));
    auto servers = parseNameServer(*texts, respectRules, preferH3);
    if (!servers) return Fail(std::move(servers.error()));
    const std::string& key = p->Key;
    const bool geosite = HasPrefixFold(key, kGeoSitePrefix);
    const bool ruleSet = HasPrefixFold(key, kRuleSetPrefix);
    // Copies the servers instead of moving them, because one key may add several policies.
    auto add = [&](std::string domain) { out.push_back({std::move(domain), nullptr, *servers}); };
    if (key.find(',') != std::string::npos) {
      // The prefix is written once for the whole comma list, so it is put back on each name:
      // "GEOSITE:cn,google" gives "geosite:cn" and "geosite:google".
      if (geosite || ruleSet) {
        const std::string_view prefix = geosite ? kGeoSitePrefix : kRuleSetPrefix;
        for (std::string_view name : SplitText(NamesAfterPrefix(key), ',')) {
          add(fmt::format("{}{}", prefix, name));
        }
      } else {
        // A later part may still carry a prefix: in "a.example,geosite:cn" the second part becomes
        // a matcher in the pass below.
        for (std::string_view part : SplitText(key, ',')) add(std::string(part));
      }
    } else if (geosite || ruleSet) {
      const std::string_view prefix = geosite ? kGeoSitePrefix : kRuleSetPrefix;
      add(fmt::format("{}{}", prefix, std::string_view(key).substr(prefix.size())));
    } else {
      add(key);
    }
  }
  // The index j in the domain error counts expanded policies, not document keys: after a first key
  // "a.example,b.example", a bad second key is reported as 2.
  for (std::size_t j = 0; j < out.size(); ++j) {
    dns::Policy& policy = out[j];
    if (policy.Domain.starts_with(kRuleSetPrefix)) {
      auto matcher = parseDomainRuleSet(policy.Domain.substr(kRuleSetPrefix.size()), label, ruleProviders);
      if (!matcher) return Fail(std::move(matcher.error()));
      policy.Matcher = std::move(*matcher);
      policy.Domain.clear();
    } else if (policy.Domain.starts_with(kGeoSitePrefix)) {
      auto matcher = newGeoSiteMatcher(policy.Domain.substr(kGeoSitePrefix.size()), label);
      if (!matcher) return Fail(std::move(matcher.error()));
      policy.Matcher = std::move(*matcher);
      policy.Domain.clear();
    } else if (auto ok = trie::ValidAndSplitDomain(policy.Domain); !ok) {
      return Failf("{}[{}]: {}", label, j, ok.error());
    }
  }
  return out;
}

Result<std::vector<api::RulePtr>> parseFakeIPRules(const std::vector<std::string>& lines,
                                                   const RuleProviderTable& ruleProviders) {
  std::vector<api::RulePtr> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto parts = rules::common::ParseRulePayload(line, true);
    // A lowercased copy, so "FAKE-IP" is accepted and the rule is built with the lowercase action;
    // the error text keeps the target as written.
    std::string action(parts.Target);
    std::transform(action.begin(), action.end(), action.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (action != "fake-ip" && action != fakeip::kRealIPTarget) {
      return Failf("dns.fake-ip-filter[{}] [{}] error: invalid action '{}', must be 'fake-ip' or 'real-ip'", i, line,
                   parts.Target);
    }
    // These checks run before the rule is built, so a missing set or one of IPCIDR behavior is
    // reported by name or behavior.
    if (parts.Keyword == "RULE-SET") {
      auto it = ruleProviders.find(std::string(parts.Payload()));
      if (it == ruleProviders.end()) {
        return Failf("dns.fake-ip-filter[{}] [{}] error: rule-set '{}' not found", i, line, parts.Payload());
      }
      const auto behavior = it->second->Behavior();
      if (behavior == api::provider::RuleBehavior::IPCIDR) {
        return Failf("dns.fake-ip-filter[{}] [{}] error: rule-set behavior is {}, must be domain or classical", i, line,
                     api::provider::String(behavior));
      }
      if (behavior == api::provider::RuleBehavior::Classical) {
        log::Warnln("{} provider is {}, only matching domain rules in fake-ip-filter", parts.Payload(),
                    api::provider::String(behavior));
      }
    }
    auto rule = rules::ParseRule(parts.Keyword, parts.Payload(), action, parts.Params, nullptr);
    if (!rule) return Failf("dns.fake-ip-filter[{}] [{}] error: {}", i, line, rule.error());
    using api::RuleType;
    // Tested on the built rule, not on the keyword: NETWORK,tcp,real-ip parses but is refused
    // here. Match is allowed as a catch-all.
    switch ((*rule)->RuleType()) {
      case RuleType::Domain:
      case RuleType::DomainSuffix:
      case RuleType::DomainKeyword:
      case RuleType::DomainRegex:
      case RuleType::DomainWildcard:
      case RuleType::GeoSite:
      case RuleType::RuleSet:
      case RuleType::Match:
        break;
      default:
        return Failf(
            "dns.fake-ip-filter[{}] [{}] error: rule type '{}' not supported, only domain-based "
            "rules allowed",
            i, line, parts.Keyword);
    }
    out.push_back(std::move(*rule));
  }
  return out;
}

// Enable gates only the empty-nameserver test; a disabled section goes through the same parsing
// and can still fail. The local record is returned only on success, so a caller never sees a
// half-filled one.
Result<DNS> parseDNS(const RawConfig& config, const RuleProviderTable& ruleProviders) {
  const RawDNS& raw = config.DNS;
  const bool noNameServer = !raw.NameServer || raw.NameServer->empty();
  if (raw.Enable && noNameServer) {
    return Failf("if DNS configuration is turned on, NameServer cannot be empty");
  }
  // respect-rules sends main servers through the rules, and so possibly through a proxy whose own
  // name needs resolving. The proxy-server list is parsed with respectRules false further down,
  // which avoids that circle.
  if (raw.RespectRules && (!raw.ProxyServerNameserver || raw.ProxyServerNameserver->empty())) {
    return Failf("if “respect-rules” is turned on, “proxy-server-nameserver” cannot be empty");
  }
  DNS out;
  out.Enable = raw.Enable;
  out.PreferH3 = raw.PreferH3;
  out.IPv6 = raw.IPv6;
  out.IPv6Timeout = raw.IPv6Timeout;
  out.UseHosts = raw.UseHosts;
  out.UseSystemHosts = raw.UseSystemHosts;
  out.Listen = raw.Listen;
  out.ListenRoutingMark = raw.ListenRoutingMark;
  out.EnhancedMode = raw.EnhancedMode;
  out.CacheAlgorithm = raw.CacheAlgorithm;
  out.CacheMaxSize = raw.CacheMaxSize;

  auto assign = [](auto& field, auto result) -> Result<void> {
    if (!result) return Fail(std::move(result.error()));
    field = std::move(*result);
    return {};
  };
  if (auto r = assign(out.NameServer, Servers(raw.NameServer, raw.RespectRules, raw.PreferH3)); !r)
    return Fail(r.error());
  if (auto r = assign(out.Fallback, Servers(raw.Fallback, raw.RespectRules, raw.PreferH3)); !r) return Fail(r.error());
  if (auto r = assign(out.NameServerPolicy, parseNameServerPolicy(raw.NameServerPolicy, "dns.nameserver-policy",
                                                                  ruleProviders, raw.RespectRules, raw.PreferH3));
      !r) {
    return Fail(r.error());
  }
  if (auto r = assign(out.ProxyServerNameserver, Servers(raw.ProxyServerNameserver, false, raw.PreferH3)); !r)
    return Fail(r.error());
  if (auto r = assign(out.ProxyServerPolicy,
                      parseNameServerPolicy(raw.ProxyServerNameserverPolicy, "dns.proxy-server-nameserver-policy",
                                            ruleProviders, false, raw.PreferH3));
      !r) {
    return Fail(r.error());
  }
  // Tested after parsing, so a policy map that is present but has no entries needs no server list.
  if (!out.ProxyServerPolicy.empty() && out.ProxyServerNameserver.empty()) {
    return Failf("disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set");
  }
  if (auto r = assign(out.DirectNameServer, Servers(raw.DirectNameServer, false, raw.PreferH3)); !r)
    return Fail(r.error());
  out.DirectFollowPolicy = raw.DirectNameServerFollowPolicy;

  if (!raw.DefaultNameserver || raw.DefaultNameserver->empty()) {
    return Failf("default nameserver should have at least one nameserver");
  }
  if (auto r = assign(out.DefaultNameserver, Servers(raw.DefaultNameserver, false, raw.PreferH3)); !r)
    return Fail(r.error());
  for (const dns::NameServer& ns : out.DefaultNameserver) {
    if (ns.Net != "system" && !isPureIPServer(ns)) {
      return Failf("default nameserver should be pure IP");
    }
  }

  // Both ranges are checked in every mode, so a wrong address family fails even when no pool will
  // be built. Empty text leaves the field unset, which later means no pool for that family.
  if (!raw.FakeIPRange.empty()) {
    auto range = IPPrefix::Parse(raw.FakeIPRange);
    if (!range) return Fail(std::move(range.error()));
    if (!range->Addr.is_v4()) return Failf("dns.fake-ip-range must be a IPv4 prefix");
    out.FakeIPRange = *range;
  }
  if (!raw.FakeIPRange6.empty()) {
    auto range = IPPrefix::Parse(raw.FakeIPRange6);
    if (!range) return Fail(std::move(range.error()));
    if (!range->Addr.is_v6()) return Failf("dns.fake-ip-range6 must be a IPv6 prefix");
    out.FakeIPRange6 = *range;
  }

  // Relies on Fallback and both ranges having been stored above; in other modes the skipper and
  // pools stay null.
  if (raw.EnhancedMode == api::DNSMode::FakeIP) {
    auto skipper = FakeIPSkipper(raw, out.Fallback, ruleProviders);
    if (!skipper) return Fail(std::move(skipper.error()));
    out.FakeIPSkipper = std::move(*skipper);
    out.FakeIPTTL = raw.FakeIPTTL;
    const bool persistence = config.Profile.StoreFakeIP;
    if (out.FakeIPRange) {
      auto pool = NewPool(*out.FakeIPRange, persistence);
      if (!pool) return Fail(std::move(pool.error()));
      out.FakeIPPool = std::move(*pool);
    }
    if (out.FakeIPRange6) {
      auto pool = NewPool(*out.FakeIPRange6, persistence);
      if (!pool) return Fail(std::move(pool.error()));
      out.FakeIPPool6 = std::move(*pool);
    }
    if (!out.FakeIPPool && !out.FakeIPPool6) {
      return Failf("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
    }
  }

  // Without fallback servers the filter is not parsed at all, so its GeoIP data is not needed and
  // its entries are not checked.
  if (!out.Fallback.empty()) {
    if (auto r = FallbackFilter(raw.FallbackFilter, out); !r) return Fail(std::move(r.error()));
    out.FallbackLazyQuery = raw.FallbackLazyQuery;
  }
  return out;
}

namespace {

// The layer-3 outbounds read their own `dns` lists with this parser, neither following the
// rules nor preferring HTTP/3.
[[maybe_unused]] const bool kNameServerParserInstalled = [] {
  // Runs during static initialisation, as part of setting the constant. Another file's static
  // initialiser cannot count on the parser being installed yet, since the order between files is
  // unspecified.
  outbound::tunneldns::SetNameServerParser(
      [](const std::vector<std::string>& servers) { return parseNameServer(servers, false, false); });
  return true;
}();

}  // namespace

}  // namespace zelk::config
