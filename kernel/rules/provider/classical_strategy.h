// Rule-set content of behaviour classical: ordinary rule lines without target, matched in
// order; the first rule that matches makes the set match.
#pragma once

#include <vector>

#include "kernel/rules/provider/strategy.h"

namespace zelk::rules::provider {

class ClassicalStrategy final : public RuleStrategy {
 public:
  explicit ClassicalStrategy(ParseRuleFunc parse) : parse_(std::move(parse)) {}

  cp::RuleBehavior Behavior() const override { return cp::RuleBehavior::Classical; }
  int Count() const override { return count_; }
  void Reset() override;
  // MATCH, RULE-SET and SUB-RULE lines are refused.
  void Insert(std::string_view entry) override;
  void FinishInsert() override {}
  netio::Task<bool> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) const override;

 private:
  std::vector<api::RulePtr> rules_;
  int count_ = 0;
  ParseRuleFunc parse_;
};

}  // namespace zelk::rules::provider
