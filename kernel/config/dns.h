// The document's `dns` section as the resolver settings record: name-server lists, per-domain
// policies, bootstrap resolvers, fake-IP ranges, pools and filter, and the fallback filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/api/enums.h"
#include "kernel/common/errors/error.h"
#include "kernel/component/fakeip/pool.h"
#include "kernel/component/fakeip/skipper.h"
#include "kernel/config/matchers.h"
#include "kernel/config/raw_config.h"
#include "kernel/dns/client.h"
#include "kernel/dns/resolver.h"

namespace zelk::config {

struct DNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  std::uint64_t IPv6Timeout = 0;
  bool UseHosts = false;
  bool UseSystemHosts = false;
  std::vector<dns::NameServer> NameServer;
  std::vector<dns::NameServer> Fallback;
  IpMatchers FallbackIPFilter;
  DomainMatchers FallbackDomainFilter;
  bool FallbackLazyQuery = false;
  std::string Listen;
  std::int64_t ListenRoutingMark = 0;
  api::DNSMode EnhancedMode = api::DNSMode::Normal;
  std::vector<dns::NameServer> DefaultNameserver;
  std::string CacheAlgorithm;
  std::int64_t CacheMaxSize = 0;
  std::optional<IPPrefix> FakeIPRange;  // absent when the document gives none
  fakeip::PoolPtr FakeIPPool;
  std::optional<IPPrefix> FakeIPRange6;
  fakeip::PoolPtr FakeIPPool6;
  fakeip::SkipperPtr FakeIPSkipper;
  std::int64_t FakeIPTTL = 0;
  std::vector<dns::Policy> NameServerPolicy;
  std::vector<dns::NameServer> ProxyServerNameserver;
  std::vector<dns::Policy> ProxyServerPolicy;
  std::vector<dns::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
};

// The proxy name that makes a name server's queries follow the rules.
inline constexpr std::string_view kRulesProxy = "RULES";

// The name-server texts as records, a duplicate kept once: "DNS NameServer[%d] format error:
// %s" and "DNS NameServer[%d] unsupport scheme: %s". With respectRules, servers whose text
// names no proxy go through RULES.
Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers, bool respectRules,
                                                     bool preferH3);

// The URL form of one name-server text: system, bare addresses and host[:port] get a scheme.
std::string parsePureDNSServer(std::string_view server);

// host:port, adding the default port when the text has none; the address error otherwise.
Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view defPort);

// The policies of an ordered pattern-to-servers map, in document order; a key may list several
// patterns or geosite:/rule-set: names separated by commas. "%s[%d]: %w" for a pattern that is
// no domain.
Result<std::vector<dns::Policy>> parseNameServerPolicy(const PolicyMap& policies, std::string_view label,
                                                       const RuleProviderTable& ruleProviders, bool respectRules,
                                                       bool preferH3);

// Whether a default name server is given by address: host:port with an IP host, or a URL whose
// host is an IP, or a text that is no URL at all.
bool isPureIPServer(const dns::NameServer& server);

// The `fake-ip-filter` lines in rule mode: domain rules whose target is fake-ip or real-ip.
Result<std::vector<api::RulePtr>> parseFakeIPRules(const std::vector<std::string>& lines,
                                                   const RuleProviderTable& ruleProviders);

// The whole section; `raw` must already have passed the IPv6 gate of the parse.
Result<DNS> parseDNS(const RawConfig& raw, const RuleProviderTable& ruleProviders);

}  // namespace zelk::config
