/*
 * Sorts each list entry by its prefix: a geo or rule-set entry gives one matcher per name, while
 * plain entries gather in a single set that is appended last. Rule-set names go through
 * CheckRuleSet first, which looks only at the given table; the matcher itself is then built from
 * the name and label alone. The first entry that fails ends the whole list.
 */
#include "kernel/config/matchers.h"

#include <utility>

#include "kernel/common/log/log.h"
#include "kernel/common/utils/text.h"
#include "kernel/component/cidr/ip_cidr_set.h"
#include "kernel/config/text_values.h"
#include "kernel/rules/provider/rule_set.h"

namespace zelk::config {
namespace {

constexpr std::string_view kGeoSite = "geosite:";
constexpr std::string_view kGeoIP = "geoip:";
constexpr std::string_view kRuleSet = "rule-set:";

// The comma-separated names after the first colon, up to a further colon.
std::vector<std::string_view> Names(std::string_view entry) {
  // Callers have already matched a prefix that ends in a colon. For "geosite:a,b:x" the colon is
  // at 7, the rest is "a,b:x", and the cut at the next colon leaves "a,b"; with no further colon,
  // npos keeps the whole rest.
  std::string_view rest = entry.substr(entry.find(':') + 1);
  return SplitText(rest.substr(0, rest.find(':')), ',');
}

// The provider of a rule-set entry, refused when its behaviour cannot give the wanted kind.
Result<void> CheckRuleSet(std::string_view name, const RuleProviderTable& ruleProviders,
                          api::provider::RuleBehavior refused, std::string_view expect, std::string_view only) {
  const auto it = ruleProviders.find(std::string(name));
  if (it == ruleProviders.end()) return Failf("not found rule-set: {}", name);
  const auto behavior = it->second->Behavior();
  const std::string_view behaviorName = api::provider::String(behavior);
  // Just one behaviour is refused per caller: IPCIDR for domains, Domain for addresses. A
  // classical provider may mix both kinds of rule, so it passes.
  if (behavior == refused) {
    return Failf("rule provider type error, expect {},actual {}", expect, behaviorName);
  }
  if (behavior == api::provider::RuleBehavior::Classical) {
    log::Warnln("{} provider is {}, only matching it contain {} rule", name, behaviorName, only);
  }
  return {};
}

}  // namespace

Result<DomainMatcherPtr> parseDomainRuleSet(std::string_view name, std::string_view label,
                                            const RuleProviderTable& ruleProviders) {
  if (auto ok = CheckRuleSet(name, ruleProviders, api::provider::RuleBehavior::IPCIDR, "domain", "domain"); !ok) {
    return Fail(std::move(ok.error()));
  }
  return DomainMatcherPtr(rules::provider::NewRuleSet(std::string(name), std::string(label), false, true));
}

Result<IpMatcherPtr> parseIPRuleSet(std::string_view name, std::string_view label,
                                    const RuleProviderTable& ruleProviders) {
  if (auto ok = CheckRuleSet(name, ruleProviders, api::provider::RuleBehavior::Domain, "ipcidr", "ip"); !ok) {
    return Fail(std::move(ok.error()));
  }
  return IpMatcherPtr(rules::provider::NewRuleSet(std::string(name), std::string(label), false, true));
}

Result<DomainMatchers> parseDomain(const std::vector<std::string>& entries, trie::DomainSetBuilder* builder,
                                   std::string_view label, const RuleProviderTable& ruleProviders) {
  DomainMatchers out;
  trie::DomainSetBuilder own;
  // A given builder is filled in place, so its earlier patterns share the final set, and it keeps
  // what was inserted even when a later entry fails.
  trie::DomainSetBuilder& patterns = builder != nullptr ? *builder : own;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    const bool geosite = HasPrefixFold(entry, kGeoSite);
    if (geosite || HasPrefixFold(entry, kRuleSet)) {
      for (std::string_view name : Names(entry)) {
        auto matcher = geosite ? newGeoSiteMatcher(name, label) : parseDomainRuleSet(name, label, ruleProviders);
        // The index counts entries, not names: a bad second name in the first entry is still
        // reported as [0], with the whole entry quoted.
        if (!matcher) return Failf("{}[{}] {}: {}", label, i, utils::Quote(entry), matcher.error());
        out.push_back(std::move(*matcher));
      }
      continue;
    }
    if (auto ok = patterns.Insert(entry); !ok) return Failf("{}[{}]: {}", label, i, ok.error());
  }
  // With no plain pattern nothing is appended, so an empty list gives an empty result.
  if (!patterns.IsEmpty()) out.push_back(patterns.Build());
  return out;
}

Result<IpMatchers> parseIPCIDR(const std::vector<std::string>& entries, std::string_view label,
                               const RuleProviderTable& ruleProviders) {
  IpMatchers out;
  std::shared_ptr<cidr::IpCidrSet> set;
  for (const std::string& entry : entries) {
    const bool geoip = HasPrefixFold(entry, kGeoIP);
    if (geoip || HasPrefixFold(entry, kRuleSet)) {
      for (std::string_view name : Names(entry)) {
        auto matcher = geoip ? newGeoIPMatcher(name, label) : parseIPRuleSet(name, label, ruleProviders);
        if (!matcher) return Fail(std::move(matcher.error()));
        out.push_back(std::move(*matcher));
      }
      continue;
    }
    if (!set) set = std::make_shared<cidr::IpCidrSet>();
    if (auto ok = set->AddIpCidrForString(entry); !ok) return Fail(std::move(ok.error()));
  }
  if (set && !set->Ranges().empty()) {
    // Merging waits until the loop has ended, because plain prefixes may stand on both sides of a
    // rule-set entry.
    if (auto ok = set->Merge(); !ok) return Fail(std::move(ok.error()));
    out.push_back(std::move(set));
  }
  return out;
}

}  // namespace zelk::config
