/*
 * Maps a rule-set behaviour to a new, empty strategy; only the classical kind takes the line
 * parser.
 */
#include "kernel/rules/provider/strategy.h"

#include "kernel/rules/provider/classical_strategy.h"
#include "kernel/rules/provider/domain_strategy.h"
#include "kernel/rules/provider/ipcidr_strategy.h"

namespace zelk::rules::provider {

RuleStrategyPtr NewStrategy(cp::RuleBehavior behavior, ParseRuleFunc parse) {
  switch (behavior) {
    case cp::RuleBehavior::Domain:
      return std::make_shared<DomainStrategy>();
    case cp::RuleBehavior::IPCIDR:
      return std::make_shared<IpCidrStrategy>();
    case cp::RuleBehavior::Classical:
      return std::make_shared<ClassicalStrategy>(std::move(parse));
  }
  // The switch has no default label, so compilers can warn when a new behaviour lacks a case.
  return nullptr;
}

}  // namespace zelk::rules::provider
