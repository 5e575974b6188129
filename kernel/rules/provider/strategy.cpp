#include "kernel/rules/provider/strategy.h"

#include "kernel/rules/provider/domain_strategy.h"

namespace zelk::rules::provider {

RuleStrategyPtr NewStrategy(cp::RuleBehavior behavior, ParseRuleFunc) {
  switch (behavior) {
    case cp::RuleBehavior::Domain:
      return std::make_shared<DomainStrategy>();
    default:
      return nullptr;
  }
}

}  // namespace zelk::rules::provider
