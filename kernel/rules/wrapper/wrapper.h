// The statistics wrapper of the top-level rule list: a switch that the control interface
// flips and hit and miss counters with the time of the last of each. Counters and times are
// atomic one by one, so a reader may see a count and a time from different evaluations.
#pragma once

#include <atomic>
#include <cstdint>

#include "kernel/api/rule.h"
#include "kernel/rules/wrapper/atomic_time.h"

namespace zelk::rules::wrapper {

class RuleWrapper final : public api::RuleWrapper {
 public:
  explicit RuleWrapper(api::RulePtr rule) : rule_(std::move(rule)) {}

  std::string Adapter() const override { return rule_->Adapter(); }
  std::string Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  api::RuleType RuleType() const override { return rule_->RuleType(); }
  // Disabled: not matched, nothing counted. Otherwise the wrapped rule's answer, counted.
  netio::Task<api::MatchResult> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) override;

  std::chrono::system_clock::time_point HitAt() const override { return hit_at_.Load(); }
  uint64_t HitCount() const override { return hit_count_.load(std::memory_order_relaxed); }
  std::chrono::system_clock::time_point MissAt() const override { return miss_at_.Load(); }
  uint64_t MissCount() const override { return miss_count_.load(std::memory_order_relaxed); }
  bool IsDisabled() const override { return disabled_.load(std::memory_order_relaxed); }
  void SetDisabled(bool disabled) override { disabled_.store(disabled, std::memory_order_relaxed); }
  api::RulePtr Unwrap() const override { return rule_; }

  void Hit();
  void Miss();

 private:
  api::RulePtr rule_;
  std::atomic<bool> disabled_{false};
  std::atomic<uint64_t> hit_count_{0};
  AtomicTime hit_at_;
  std::atomic<uint64_t> miss_count_{0};
  AtomicTime miss_at_;
};

api::RulePtr NewRuleWrapper(api::RulePtr rule);

}  // namespace zelk::rules::wrapper
