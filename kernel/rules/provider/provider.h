// Rule providers: named rule sets whose content a RULE-SET rule tests as a whole. A file or
// HTTP provider keeps its content current through the resource fetcher; an inline provider's
// content is written in the configuration. Each new content is parsed into a new strategy and
// installed by one atomic replacement, so a concurrent match sees the old or the new content,
// never a mixture; a content that fails to parse leaves the previous one in place.
#pragma once

#include <any>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kernel/component/resource/fetcher.h"
#include "kernel/rules/provider/strategy.h"

namespace zelk::rules::provider {

// The current strategy, the executor announcements run on, and the provider's own handle:
// what a provider and its fetcher's callback share.
struct StrategySlot;

class BaseRuleProvider : public cp::RuleProvider {
 public:
  ~BaseRuleProvider() override;
  cp::ProviderType Type() const override { return cp::ProviderType::Rule; }
  cp::RuleBehavior Behavior() const override { return behavior_; }
  // The current strategy's count; 0 while there is none.
  int Count() const override;
  // False while there is no strategy.
  netio::Task<bool> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) override;
  // The current strategy as std::shared_ptr<const RuleStrategy> (null while none); an ipcidr
  // strategy is an IpCidrStrategy.
  std::any Strategy() const override;
  std::shared_ptr<const RuleStrategy> CurrentStrategy() const;
  // The provider's JSON object for the UI and the control interface.
  virtual Result<std::string> MarshalJSON() const = 0;

 protected:
  BaseRuleProvider(cp::RuleBehavior behavior, RuleStrategyPtr initial);
  // Remembers the executor of the calling task for the announcements of new content.
  netio::Task<void> RememberExecutor();
  std::string JSON(std::string_view name, std::string_view format, std::string_view vehicleType,
                   resource::WallTime updatedAt, const std::vector<std::string>& payload) const;

  const cp::RuleBehavior behavior_;
  std::shared_ptr<StrategySlot> slot_;
};

// A match with an empty helper (no resolving, no process lookup) from plain code: the DNS
// policies test names and addresses this way. Domain sets are tested in place; other contents
// run their match on a private context of the calling thread.
bool MatchWithoutHelper(cp::RuleProvider& provider, api::Metadata& metadata);

class RuleSetProvider;
using RuleSetProviderPtr = std::shared_ptr<RuleSetProvider>;

// A file or HTTP provider. Releasing its last handle closes the fetcher, as Close does.
class RuleSetProvider final : public BaseRuleProvider {
 public:
  RuleSetProvider(std::string name, cp::RuleBehavior behavior, cp::RuleFormat format, Duration interval,
                  cp::VehiclePtr vehicle, resource::BundleOpener bundle, ParseRuleFunc parse,
                  std::vector<std::string> payload);

  std::string Name() const override { return fetcher_->Name(); }
  cp::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  // The fetcher's first load; starts its refresh. Only the load's error is returned.
  netio::Task<Result<void>> Initial() override;
  netio::Task<Result<void>> Update() override;
  Result<std::string> MarshalJSON() const override;

  cp::RuleFormat Format() const { return format_; }
  // Loads content handed in by the caller and stores it as the local copy.
  netio::Task<Result<void>> SideUpdate(std::string bytes);
  resource::WallTime UpdatedAt() const { return fetcher_->UpdatedAt(); }
  const cp::VehiclePtr& Vehicle() const { return fetcher_->Vehicle(); }
  // Stops the refresh task and the file watcher; never fails.
  Result<void> Close() { return fetcher_->Close(); }

 private:
  friend RuleSetProviderPtr NewRuleSetProvider(std::string, cp::RuleBehavior, cp::RuleFormat, Duration, cp::VehiclePtr,
                                               resource::BundleOpener, ParseRuleFunc, std::vector<std::string>);
  const cp::RuleFormat format_;
  std::unique_ptr<resource::Fetcher<RuleStrategyPtr>> fetcher_;
};

class InlineProvider final : public BaseRuleProvider {
 public:
  InlineProvider(std::string name, cp::RuleBehavior behavior, std::vector<std::string> payload, ParseRuleFunc parse);

  std::string Name() const override { return name_; }
  cp::VehicleType VehicleType() const override { return cp::VehicleType::Inline; }
  netio::Task<Result<void>> Initial() override;
  // Only records the time: the content never changes.
  netio::Task<Result<void>> Update() override;
  Result<std::string> MarshalJSON() const override;
  resource::WallTime UpdatedAt() const;

 private:
  const std::string name_;
  std::atomic<int64_t> update_at_;  // system-clock nanoseconds
  const std::vector<std::string> payload_;
};

using InlineProviderPtr = std::shared_ptr<InlineProvider>;

// A non-empty payload gives the content that serves until the fetcher delivers. Each new
// content is announced through the tunnel's rule-update callbacks.
RuleSetProviderPtr NewRuleSetProvider(std::string name, cp::RuleBehavior behavior, cp::RuleFormat format,
                                      Duration interval, cp::VehiclePtr vehicle, resource::BundleOpener bundle,
                                      ParseRuleFunc parse, std::vector<std::string> payload);
InlineProviderPtr NewInlineProvider(std::string name, cp::RuleBehavior behavior, std::vector<std::string> payload,
                                    ParseRuleFunc parse);

}  // namespace zelk::rules::provider
