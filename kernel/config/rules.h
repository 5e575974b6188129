// The document's rule material as runtime objects: the rule providers, the named rule lists
// (`sub-rules`, which may call each other but not in a circle) and the main rule list, with
// every rule's target, called sub-rule and rule sets checked against what the document defines.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/config/dialer_proxies.h"
#include "kernel/config/matchers.h"
#include "kernel/config/raw_config.h"
#include "kernel/constant/rule.h"

namespace zelk::config {

using RuleList = std::vector<constant::RulePtr>;
using SubRuleTable = std::map<std::string, RuleList>;

// One rule line taken apart: the keyword upper-cased, every field trimmed. MATCH takes its
// target from the second field; the logic, sub-rule and regex keywords take it from the last
// field and their payload from everything between; the others read payload, target, then
// parameters.
struct RuleLine {
  std::string Keyword;
  std::string Payload;
  std::string Target;
  std::vector<std::string> Params;
};
RuleLine SplitRuleLine(std::string_view line);

// One rule from its parts; subRules may be null where no sub-rule can be called.
Result<constant::RulePtr> buildRule(const std::string& keyword, const std::string& payload,
                                    const std::string& target,
                                    const std::vector<std::string>& params,
                                    const SubRuleTable* subRules);

// Every entry of `rule-providers`; a provider's error is returned unchanged.
Result<RuleProviderTable> parseRuleProviders(const RawConfig& raw);

// Every list of `sub-rules` under its label sub-rules[name]: "sub-rule name is empty", the
// errors of parseRules, and those of the circle check.
Result<SubRuleTable> parseSubRules(const RawConfig& raw, const ProxyTable& proxies,
                                   const RuleProviderTable& ruleProviders);

// "sub-rule[%d:%s] error: [%s] not found", "sub-rule error: circular references [%s]". Only
// rules that are themselves SUB-RULE are followed.
Result<void> verifySubRuleCircularReferences(const std::string& name, const SubRuleTable& subRules,
                                             std::vector<std::string> path);

// The lines under the label: "%s[%d] [%s] error: format invalid", "... error: proxy [%s] not
// found", "... error: sub-rule [%s] not found", "... error: %s", "... error: rule set [%s] not
// found". Rules of the list labelled "rules" are wrapped for statistics.
Result<RuleList> parseRules(const std::vector<std::string>& lines, const ProxyTable& proxies,
                            const RuleProviderTable& ruleProviders, const SubRuleTable& subRules,
                            std::string_view label);

}  // namespace zelk::config
