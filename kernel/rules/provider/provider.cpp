/*
 * Keeps each provider's rules as an immutable strategy in a shared slot that matches read and the
 * fetcher's callback replaces. Fetched content is parsed into a fresh strategy, stored in the slot
 * and then announced to the tunnel. An announcement needs the executor remembered by the first
 * load or update and the provider handle set by NewRuleSetProvider; until both exist, new content
 * is installed silently. Inline providers fill their slot once, at construction, and never
 * announce.
 */
#include "kernel/rules/provider/provider.h"

#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "kernel/api/adapters.h"
#include "kernel/common/atomic/typed.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/component/resource/file.h"
#include "kernel/rules/provider/domain_strategy.h"
#include "kernel/rules/provider/ipcidr_strategy.h"
#include "kernel/rules/provider/parse.h"
#include "kernel/rules/provider/rule_set.h"

namespace zelk::rules::provider {
namespace asio = boost::asio;

struct StrategySlot {
  // Loaded and stored without `mu`; a reader keeps its own shared handle, so the strategy it uses
  // survives a replacement.
  atomic::TypedValue<std::shared_ptr<const RuleStrategy>> strategy;

  std::mutex mu;                            // guards ex and self
  std::optional<asio::any_io_executor> ex;  // a plain executor: it may outlive a strand's context
  // Weak because the provider owns the slot: a strong handle would form a cycle and the provider
  // would never be released.
  std::weak_ptr<cp::RuleProvider> self;

  // The fetcher's callback: installs the new content, then tells the tunnel's listeners.
  void Install(RuleStrategyPtr next) {
    // Stored before the announcement, so a listener that asks the provider for its content gets
    // the new one.
    strategy.Store(std::move(next));
    std::optional<asio::any_io_executor> e;
    cp::RuleProviderPtr provider;
    {
      // Both handles are copied under the lock and used after it is released, so a listener that
      // comes back into the provider cannot deadlock on `mu`.
      std::lock_guard lock(mu);
      e = ex;
      provider = self.lock();
    }
    auto tunnel = CurrentTunnel();
    if (e && provider && tunnel) tunnel->RuleUpdateCallback().Emit(NewStrandOf(*e), provider);
  }
};

namespace {

// Runs a match that never suspends for long (no helper) on a private context of the thread.
bool RunMatch(cp::RuleProvider& provider, api::Metadata& metadata) {
  // One context per thread, reused between calls, so concurrent callers share nothing here and the
  // match runs on the calling thread.
  thread_local asio::io_context io;
  bool matched = false;
  std::exception_ptr fault;
  static const api::RuleMatchHelper kNoHelper;
  // Capturing locals by reference holds because run() returns only after the match has completed
  // and this handler has been called.
  asio::co_spawn(io, provider.Match(metadata, kNoHelper), [&](std::exception_ptr e, bool v) {
    fault = e;
    matched = v;
  });
  // A context that ran out of work stays stopped, and run() would then return at once with
  // `matched` still false; restart() clears that state from the previous call.
  io.restart();
  io.run();
  if (fault) std::rethrow_exception(fault);
  return matched;
}

}  // namespace

// Domain and address sets are answered by a direct call, with no coroutine started. `s` keeps the
// strategy alive during the test even if new content arrives meanwhile. Other strategies, and
// providers not derived from BaseRuleProvider, go through RunMatch.
bool MatchWithoutHelper(cp::RuleProvider& provider, api::Metadata& metadata) {
  if (auto* base = dynamic_cast<BaseRuleProvider*>(&provider)) {
    auto s = base->CurrentStrategy();
    if (!s) return false;
    if (const auto* d = dynamic_cast<const DomainStrategy*>(s.get())) {
      return d->Has(metadata.RuleHost());
    }
    if (const auto* c = dynamic_cast<const IpCidrStrategy*>(s.get())) {
      // An address set needs a destination address already present; with only a host name the
      // answer is false, as nothing is resolved here.
      return metadata.DstIP && c->Contains(*metadata.DstIP);
    }
  }
  return RunMatch(provider, metadata);
}

// ---- shared part

BaseRuleProvider::BaseRuleProvider(cp::RuleBehavior behavior, RuleStrategyPtr initial)
    : behavior_(behavior), slot_(std::make_shared<StrategySlot>()) {
  slot_->strategy.Store(std::move(initial));
}

BaseRuleProvider::~BaseRuleProvider() = default;

std::shared_ptr<const RuleStrategy> BaseRuleProvider::CurrentStrategy() const { return slot_->strategy.Load(); }

int BaseRuleProvider::Count() const {
  auto s = CurrentStrategy();
  return s ? s->Count() : 0;
}

netio::Task<bool> BaseRuleProvider::Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) {
  // The handle lives in the coroutine frame, so the strategy stays valid across suspensions while
  // Install replaces the slot's content.
  auto s = CurrentStrategy();
  if (!s) co_return false;
  co_return co_await s->Match(metadata, helper);
}

std::any BaseRuleProvider::Strategy() const { return CurrentStrategy(); }

// Only the first caller's executor is kept; later calls leave it unchanged. The lock is taken
// after the co_await, so it is never held across a suspension.
netio::Task<void> BaseRuleProvider::RememberExecutor() {
  auto ex = co_await asio::this_coro::executor;
  std::lock_guard lock(slot_->mu);
  if (!slot_->ex) slot_->ex = KeepableExecutorOf(ex);
}

std::string BaseRuleProvider::JSON(std::string_view name, std::string_view format, std::string_view vehicleType,
                                   resource::WallTime updatedAt, const std::vector<std::string>& payload) const {
  // The ordered type writes the keys in the order they are assigned below.
  nlohmann::ordered_json j;
  j["behavior"] = cp::String(behavior_);
  j["format"] = format;
  j["name"] = name;
  j["ruleCount"] = Count();
  j["type"] = cp::String(Type());
  j["vehicleType"] = vehicleType;
  j["updatedAt"] = resource::WallTimeJSON(updatedAt);
  if (!payload.empty()) j["payload"] = payload;
  // Writes compact output. The replace handler turns invalid UTF-8, for example in a name or
  // payload entry, into U+FFFD, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- file and HTTP providers

RuleSetProvider::RuleSetProvider(std::string name, cp::RuleBehavior behavior, cp::RuleFormat format, Duration interval,
                                 cp::VehiclePtr vehicle, resource::BundleOpener bundle, ParseRuleFunc parse,
                                 std::vector<std::string> payload)
    : BaseRuleProvider(behavior, payload.empty() ? nullptr : RulesParseInline(payload, NewStrategy(behavior, parse))),
      format_(format) {
  // The fetcher's callback holds the slot weakly, so content delivered after the provider is gone
  // is dropped.
  std::weak_ptr<StrategySlot> weak = slot_;
  fetcher_ = std::make_unique<resource::Fetcher<RuleStrategyPtr>>(
      std::move(name), interval, std::move(vehicle), std::move(bundle),
      [behavior, format, parse = std::move(parse)](std::string_view content) {
        // RulesParse resets the strategy it is given, so each load gets a new one and the
        // installed strategy is never touched by a parse.
        return RulesParse(content, NewStrategy(behavior, parse), format);
      },
      [weak](const RuleStrategyPtr& next) {
        if (auto slot = weak.lock()) slot->Install(next);
      });
}

netio::Task<Result<void>> RuleSetProvider::Initial() {
  // Comes before the load so that content installed during it can already be announced; Update and
  // SideUpdate keep the same order.
  co_await RememberExecutor();
  auto r = co_await fetcher_->Initial();
  if (!r) co_return Fail(std::move(r.error()));
  co_return Result<void>{};
}

netio::Task<Result<void>> RuleSetProvider::Update() {
  co_await RememberExecutor();
  auto r = co_await fetcher_->Update();
  if (!r) co_return Fail(std::move(r.error()));
  co_return Result<void>{};
}

netio::Task<Result<void>> RuleSetProvider::SideUpdate(std::string bytes) {
  co_await RememberExecutor();
  auto r = co_await fetcher_->SideUpdate(std::move(bytes));
  if (!r) co_return Fail(std::move(r.error()));
  co_return Result<void>{};
}

Result<std::string> RuleSetProvider::MarshalJSON() const {
  // The configured starting payload is left out on purpose of the empty list: JSON then writes no
  // `payload` key.
  return JSON(Name(), cp::String(format_), cp::String(VehicleType()), UpdatedAt(), {});
}

RuleSetProviderPtr NewRuleSetProvider(std::string name, cp::RuleBehavior behavior, cp::RuleFormat format,
                                      Duration interval, cp::VehiclePtr vehicle, resource::BundleOpener bundle,
                                      ParseRuleFunc parse, std::vector<std::string> payload) {
  auto p = std::make_shared<RuleSetProvider>(std::move(name), behavior, format, interval, std::move(vehicle),
                                             std::move(bundle), std::move(parse), std::move(payload));
  // The handle can be set only now, since no shared_ptr owns the object while its constructor
  // runs. A provider made without this function would install new content but never announce it.
  std::lock_guard lock(p->slot_->mu);
  p->slot_->self = p;
  return p;
}

// ---- inline provider

InlineProvider::InlineProvider(std::string name, cp::RuleBehavior behavior, std::vector<std::string> payload,
                               ParseRuleFunc parse)
    : BaseRuleProvider(behavior, RulesParseInline(payload, NewStrategy(behavior, std::move(parse)))),
      name_(std::move(name)),
      update_at_(resource::WallNanos(std::chrono::system_clock::now())),
      payload_(std::move(payload)) {}

// The constructor has already parsed the payload, so there is nothing to load and no executor to
// remember.
netio::Task<Result<void>> InlineProvider::Initial() { co_return Result<void>{}; }

netio::Task<Result<void>> InlineProvider::Update() {
  update_at_.store(resource::WallNanos(std::chrono::system_clock::now()));
  co_return Result<void>{};
}

resource::WallTime InlineProvider::UpdatedAt() const {
  // The cast drops what the target clock cannot hold: with microsecond ticks, 1500 ns becomes 1.
  return resource::WallTime(
      std::chrono::duration_cast<resource::WallTime::duration>(std::chrono::nanoseconds(update_at_.load())));
}

// Lists the payload as configured, so it can be longer than `ruleCount`: the items "a.test" and ""
// show as two entries, but the empty one is never inserted.
Result<std::string> InlineProvider::MarshalJSON() const { return JSON(name_, "", "Inline", UpdatedAt(), payload_); }

InlineProviderPtr NewInlineProvider(std::string name, cp::RuleBehavior behavior, std::vector<std::string> payload,
                                    ParseRuleFunc parse) {
  return std::make_shared<InlineProvider>(std::move(name), behavior, std::move(payload), std::move(parse));
}

}  // namespace zelk::rules::provider
