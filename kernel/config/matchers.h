// Readers of the entry lists that the DNS and sniffing settings use: domain patterns and IP
// prefixes, where an entry may instead name geo categories (geosite:a,b / geoip:a,b) or rule
// providers (rule-set:a,b).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/api/provider/provider.h"
#include "kernel/api/rule.h"
#include "kernel/common/errors/error.h"
#include "kernel/component/trie/domain_set.h"

namespace zelk::config {

using RuleProviderTable = std::map<std::string, api::provider::RuleProviderPtr>;
using DomainMatcherPtr = std::shared_ptr<const api::DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const api::IpMatcher>;
using DomainMatchers = std::vector<DomainMatcherPtr>;
using IpMatchers = std::vector<IpMatcherPtr>;

// Geo and rule-set matchers in entry order, then one domain set of every plain pattern (those of
// `builder` too, when given). "%s[%d] %q: %w" for a geo category or rule set that fails,
// "%s[%d]: %w" for a pattern the builder refuses.
Result<DomainMatchers> parseDomain(const std::vector<std::string>& entries, trie::DomainSetBuilder* builder,
                                   std::string_view label, const RuleProviderTable& ruleProviders);

// Geo and rule-set matchers in entry order, then one merged CIDR set of every plain prefix or
// address. The errors of the geo matchers, rule sets and the CIDR set pass through unchanged.
Result<IpMatchers> parseIPCIDR(const std::vector<std::string>& entries, std::string_view label,
                               const RuleProviderTable& ruleProviders);

// A rule provider's set as a matcher of the destination, resolving nothing: "not found
// rule-set: %s", "rule provider type error, expect domain,actual %s" / "..., expect
// ipcidr,actual %s"; a classical provider is accepted with a warning.
Result<DomainMatcherPtr> parseDomainRuleSet(std::string_view name, std::string_view label,
                                            const RuleProviderTable& ruleProviders);
Result<IpMatcherPtr> parseIPRuleSet(std::string_view name, std::string_view label,
                                    const RuleProviderTable& ruleProviders);

// One geo category as a matcher, the label naming its user.
Result<DomainMatcherPtr> newGeoSiteMatcher(std::string_view category, std::string_view label);
// A country code's addresses on the destination side, resolving allowed.
Result<IpMatcherPtr> newGeoIPMatcher(std::string_view code, std::string_view label);
// A country code's addresses as the DNS fallback filter.
Result<IpMatcherPtr> newGeoIPFallbackFilter(std::string_view code, std::string_view label);
}  // namespace zelk::config
