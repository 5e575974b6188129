/*
 * Forwards an evaluation to the wrapped rule and books the answer as a hit or a miss; a disabled
 * rule answers with an empty result before the wrapped rule is asked.
 */
#include "kernel/rules/wrapper/wrapper.h"

namespace zelk::rules::wrapper {

netio::Task<api::MatchResult> RuleWrapper::Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) {
  if (IsDisabled()) co_return api::MatchResult{};
  api::MatchResult m = co_await rule_->Match(metadata, helper);
  if (m.Matched) {
    Hit();
  } else {
    Miss();
  }
  co_return m;
}

// The atomic add loses no count when evaluations overlap.
void RuleWrapper::Hit() {
  hit_count_.fetch_add(1, std::memory_order_relaxed);
  hit_at_.Store(std::chrono::system_clock::now());
}

void RuleWrapper::Miss() {
  miss_count_.fetch_add(1, std::memory_order_relaxed);
  miss_at_.Store(std::chrono::system_clock::now());
}

api::RulePtr NewRuleWrapper(api::RulePtr rule) { return std::make_shared<RuleWrapper>(std::move(rule)); }

}  // namespace zelk::rules::wrapper
