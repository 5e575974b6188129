// Rules made of rules: AND, OR and NOT over inner rule lines written as parenthesised groups,
// "((DOMAIN,a.test),(NETWORK,TCP))", and SUB-RULE, which hands a connection that meets its
// condition to a named sub-rule list. Inner lines are parsed by the function passed in, so
// logic rules nest to any depth.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/rules/common/base.h"

namespace zelk::rules::logic {

class Logic final : public api::Rule {
 public:
  std::string Adapter() const override { return adapter_; }
  netio::Task<api::MatchResult> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) override;
  // AND, OR, NOT: a display form built from the inner rules' type names, e.g.
  // "((Domain,a.test) && (Network,tcp))"; SUB-RULE: the payload as written.
  std::string Payload() const override;
  std::vector<std::string> ProviderNames() const override;
  api::RuleType RuleType() const override { return rule_type_; }

  const std::vector<api::RulePtr>& Rules() const { return rules_; }

 private:
  friend Result<api::RulePtr> newLogic(std::string_view, std::string_view, api::RuleType, common::SubRuleMapPtr,
                                       const common::ParseRuleFunc&);
  std::string payload_;
  std::string adapter_;
  api::RuleType rule_type_ = api::RuleType::AND;
  std::vector<api::RulePtr> rules_;
  common::SubRuleMapPtr sub_rules_;
  mutable std::once_flag payload_once_;
  mutable std::string display_;
};

Result<api::RulePtr> NewAND(std::string_view payload, std::string_view adapter, const common::ParseRuleFunc& parse);
Result<api::RulePtr> NewOR(std::string_view payload, std::string_view adapter, const common::ParseRuleFunc& parse);
// Exactly one inner rule.
Result<api::RulePtr> NewNOT(std::string_view payload, std::string_view adapter, const common::ParseRuleFunc& parse);
// payload: the condition, one inner line in parentheses; adapter: the sub-rule list's name.
Result<api::RulePtr> NewSubRule(std::string_view payload, std::string_view adapter, common::SubRuleMapPtr subRules,
                                const common::ParseRuleFunc& parse);

// The first rule of the named list that matches and does not lead to a pass-rule outbound;
// not matched when there is none (or no such list).
netio::Task<api::MatchResult> matchSubRules(api::Metadata& metadata, const std::string& name,
                                            const common::SubRuleMap* subRules, const api::RuleMatchHelper& helper);

// One parenthesised group: the byte positions of its "(" and its matching ")".
struct Range {
  size_t start = 0;
  size_t end = 0;
};
// Whether `inner` lies strictly inside `outer`.
inline bool containRange(const Range& outer, const Range& inner) {
  return outer.start < inner.start && outer.end > inner.end;
}

// The inner rules of a logic payload, in the order of their groups.
Result<std::vector<api::RulePtr>> parsePayload(std::string_view payload, const common::ParseRuleFunc& parse);

}  // namespace zelk::rules::logic
