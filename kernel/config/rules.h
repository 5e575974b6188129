// The document's rule material as runtime objects: the rule providers, the named rule lists
// (`sub-rules`, which may call each other but not in a circle) and the main rule list, with
// every rule's target, called sub-rule and rule sets checked against what the document defines.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/api/rule.h"
#include "kernel/common/errors/error.h"
#include "kernel/config/dialer_proxies.h"
#include "kernel/config/matchers.h"
#include "kernel/config/raw_config.h"
#include "kernel/rules/common/base.h"

namespace zelk::config {

using RuleList = std::vector<api::RulePtr>;
// Sub-rule name to its rules. SUB-RULE rules keep the table itself and look their list up when
// they match, so the table is shared and read-only once the parse is done.
using SubRuleTable = rules::common::SubRuleMap;
using SubRuleTablePtr = rules::common::SubRuleMapPtr;

// Every entry of `rule-providers`; a provider's error is returned unchanged.
Result<RuleProviderTable> parseRuleProviders(const RawConfig& raw);

// Every list of `sub-rules` under its label sub-rules[name]: "sub-rule name is empty", the
// errors of parseRules, and those of the circle check.
Result<SubRuleTablePtr> parseSubRules(const RawConfig& raw, const ProxyTable& proxies,
                                      const RuleProviderTable& ruleProviders);

// "sub-rule[%d:%s] error: [%s] not found", "sub-rule error: circular references [%s]". Only
// rules that are themselves SUB-RULE are followed.
Result<void> verifySubRuleCircularReferences(const std::string& name, const SubRuleTable& subRules,
                                             std::vector<std::string> path);

// The lines under the label: "%s[%d] [%s] error: format invalid", "... error: proxy [%s] not
// found", "... error: sub-rule [%s] not found", "... error: %s", "... error: rule set [%s] not
// found". Rules of the list labelled "rules" are wrapped for statistics.
Result<RuleList> parseRules(const std::vector<std::string>& lines, const ProxyTable& proxies,
                            const RuleProviderTable& ruleProviders, const SubRuleTablePtr& subRules,
                            std::string_view label);

}  // namespace zelk::config
