// The RULE-SET rule: a connection matches when the named rule provider's current content
// matches it. Providers are looked up by name in the tunnel at every match, so a rule always
// consults the provider of the current configuration.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/api/provider/provider.h"
#include "kernel/api/rule.h"
#include "kernel/rules/common/base.h"

namespace zelk::rules::provider {

namespace cp = api::provider;

// The tunnel whose rule providers the rules and providers of this package consult and
// announce new content through. Set by the configuration parse before it builds providers.
void SetTunnel(std::shared_ptr<cp::Tunnel> tunnel);
std::shared_ptr<cp::Tunnel> CurrentTunnel();
// The provider of that name in the tunnel; null when there is none.
cp::RuleProviderPtr FindRuleProvider(const std::string& name);

class RuleSet final : public api::Rule, public api::DomainMatcher, public api::IpMatcher {
 public:
  // isSrc: match the source address (and never resolve); noResolveIP: never resolve the
  // destination host for this rule.
  RuleSet(std::string ruleProviderName, std::string adapter, bool isSrc, bool noResolveIP);

  std::string Adapter() const override { return adapter_; }
  // An unknown provider never matches. With "src" the provider sees source and destination
  // exchanged (the host stays), for the length of the match only.
  netio::Task<api::MatchResult> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) override;
  std::string Payload() const override { return rule_provider_name_; }
  std::vector<std::string> ProviderNames() const override { return {rule_provider_name_}; }
  api::RuleType RuleType() const override { return api::RuleType::RuleSet; }

  // A connection to the domain, or to the address, matched without resolving or process
  // lookup: the DNS policies and filters use these.
  bool MatchDomain(const std::string& domain) const override;
  bool MatchIp(const netio::IPAddr& ip) const override;

  bool IsSrc() const { return is_src_; }
  bool NoResolveIP() const { return no_resolve_ip_; }

 private:
  const std::string rule_provider_name_;
  const std::string adapter_;
  const bool is_src_;
  const bool no_resolve_ip_;
};

// The rule for the keyword RULE-SET; "src" implies no-resolve.
std::shared_ptr<RuleSet> NewRuleSet(std::string ruleProviderName, std::string adapter, bool isSrc, bool noResolveIP);
// The same in the shape of the rule parser's RULE-SET constructor
// (rules::SetRuleSetConstructor(NewRuleSetRule)); it never fails and needs no line parser.
Result<api::RulePtr> NewRuleSetRule(std::string_view ruleProviderName, std::string_view adapter, bool isSrc,
                                    bool noResolveIP, const common::ParseRuleFunc& parse);

}  // namespace zelk::rules::provider
