/*
 * Keeps named proxy lists, each paired with a health checker, and swaps a list when the fetcher
 * delivers a new one. List, version and checker live in a shared ProviderState, which the
 * fetcher's callback holds only weakly. A factory parses the payload and builds the provider;
 * Initial then starts the health loop and, for a proxy set, runs the first load, which reaches
 * ProviderState::SetProxies. The executor has to be remembered before a load, because SetProxies
 * can start a check only when it has one.
 */
#include "kernel/adapter/provider/provider.h"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "kernel/adapter/provider/payload.h"
#include "kernel/common/log/log.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/component/resource/cache.h"
#include "kernel/component/resource/file.h"
#include "kernel/component/resource/vehicle.h"
#include "kernel/component/statistic/manager.h"

namespace zelk::adapter::provider {
namespace asio = boost::asio;

struct ProviderState {
  explicit ProviderState(HealthCheckPtr checker) : hc(std::move(checker)) {}

  mutable std::shared_mutex mu;  // guards proxies and version
  std::vector<ProxyPtr> proxies;
  uint32_t version = 0;
  const HealthCheckPtr hc;

  // Separate from mu because SetProxies calls Executor() while it holds mu; with one shared mutex
  // that call would lock it twice.
  std::mutex exMu;
  std::optional<asio::any_io_executor> ex;  // where background checks run (a plain executor)

  void RememberExecutor(const asio::any_io_executor& e) {
    std::lock_guard lock(exMu);
    // The first executor wins; later calls from Update or SideUpdate leave it unchanged.
    if (!ex) ex = KeepableExecutorOf(e);
  }
  std::optional<asio::any_io_executor> Executor() {
    std::lock_guard lock(exMu);
    return ex;
  }

  // The fetcher's callback: a whole new list, a new version, and a check when periodic.
  void SetProxies(std::vector<ProxyPtr> list) {
    std::unique_lock lock(mu);
    // Copied, since the checker takes the list by move two lines below. Provider and checker then
    // hold separate vectors of the same proxies.
    proxies = list;
    ++version;
    // Done under mu, so that two loads at once can't leave the checker with one list and the
    // provider with the other. Nothing called from here may take mu again.
    hc->SetProxies(std::move(list));
    if (hc->Interval().count() != 0) {
      // Without a remembered executor the list is still replaced, but no check starts. The check
      // is detached, so the load doesn't wait for it.
      if (auto e = Executor()) asio::co_spawn(NewStrandOf(*e), hc->Check(), asio::detached);
    }
  }
};

// Latest usage figures, shared by the provider and the HTTP vehicle's response hook. Shared
// ownership lets the hook write here without holding the provider itself.
struct ProxySetProvider::SubscriptionSlot {
  mutable std::mutex mu;
  std::optional<SubscriptionInfo> info;

  void Set(SubscriptionInfo v) {
    std::lock_guard lock(mu);
    info = v;
  }
  std::optional<SubscriptionInfo> Get() const {
    std::lock_guard lock(mu);
    return info;
  }
};

BaseProvider::BaseProvider(std::string name, HealthCheckPtr healthCheck)
    : name_(std::move(name)), state_(std::make_shared<ProviderState>(std::move(healthCheck))) {}

// A provider dropped without Close stops its checker here (the fetcher stops with itself).
BaseProvider::~BaseProvider() {
  // The exchange yields the former value, so nothing happens after an explicit Close. The checker
  // is closed directly because an override of CloseOnce can no longer be reached from the base
  // destructor.
  if (!closed_.exchange(true)) state_->hc->Close();
}

int BaseProvider::Count() const {
  std::shared_lock lock(state_->mu);
  return static_cast<int>(state_->proxies.size());
}

std::vector<ProxyPtr> BaseProvider::Proxies() const {
  std::shared_lock lock(state_->mu);
  // Returns a copy, so callers walk the list without the lock and a later replacement doesn't
  // disturb them.
  return state_->proxies;
}

uint32_t BaseProvider::Version() const {
  std::shared_lock lock(state_->mu);
  return state_->version;
}

void BaseProvider::Touch() { state_->hc->Touch(); }

netio::Task<void> BaseProvider::HealthCheck() {
  // The copy lives in the coroutine frame and keeps the checker alive while the check is
  // suspended, even if the provider is released meanwhile.
  auto hc = state_->hc;
  co_await hc->Check();
}

std::string BaseProvider::HealthCheckURL() const { return state_->hc->Url(); }

void BaseProvider::RegisterHealthCheckTask(std::string url, StatusRanges expectedStatus, std::string filter,
                                           unsigned interval) {
  state_->hc->RegisterHealthCheckTask(std::move(url), std::move(expectedStatus), std::move(filter), interval);
}

const HealthCheckPtr& BaseProvider::HealthChecker() const { return state_->hc; }

// Returns without waiting for the loop, which runs detached on its own strand. Each call with a
// non-zero interval spawns another Process, so only Initial calls it.
netio::Task<void> BaseProvider::StartHealthLoop() {
  auto ex = co_await asio::this_coro::executor;
  state_->RememberExecutor(ex);
  if (state_->hc->Interval().count() != 0) {
    asio::co_spawn(NewStrandOf(ex), state_->hc->Process(), asio::detached);
  }
}

Result<void> BaseProvider::Close() {
  // Later calls report success without reaching CloseOnce, even if the first close returned an
  // error.
  if (closed_.exchange(true)) return {};
  return CloseOnce();
}

Result<void> BaseProvider::CloseOnce() {
  state_->hc->Close();
  return {};
}

std::string BaseProvider::JSON(std::string_view vehicleType, resource::WallTime updatedAt,
                               const std::optional<SubscriptionInfo>& info) const {
  nlohmann::ordered_json j;
  j["name"] = name_;
  j["type"] = "Proxy";
  j["vehicleType"] = vehicleType;
  auto proxies = nlohmann::ordered_json::array();
  // Proxies() hands out a copy, so mu isn't held while the proxies are marshalled. A proxy whose
  // MarshalJSON fails is left out of the array.
  for (const auto& p : Proxies()) {
    auto text = p->MarshalJSON();
    if (!text) continue;
    proxies.push_back(nlohmann::ordered_json::parse(*text, nullptr, false));
  }
  j["proxies"] = std::move(proxies);
  j["testUrl"] = state_->hc->Url();
  j["expectedStatus"] = state_->hc->ExpectedStatus().String();
  j["updatedAt"] = resource::WallTimeJSON(updatedAt);
  if (info) j["subscriptionInfo"] = *info;
  return j.dump();
}

// ---- proxy-set provider

ProxySetProvider::ProxySetProvider(std::string name, Duration interval, ProxiesParser parser, cp::VehiclePtr vehicle,
                                   HealthCheckPtr healthCheck)
    : BaseProvider(name, std::move(healthCheck)), subscription_info_(std::make_shared<SubscriptionSlot>()) {
  // Weak, so the callback doesn't prolong the state's life; a list that arrives after the state is
  // gone is dropped.
  std::weak_ptr<ProviderState> weak = state_;
  fetcher_ = std::make_unique<resource::Fetcher<std::vector<ProxyPtr>>>(name_, interval, std::move(vehicle),
                                                                        resource::BundleOpener(), std::move(parser),
                                                                        [weak](const std::vector<ProxyPtr>& list) {
                                                                          if (auto state = weak.lock())
                                                                            state->SetProxies(list);
                                                                        });
}

std::optional<SubscriptionInfo> ProxySetProvider::GetSubscriptionInfo() const { return subscription_info_->Get(); }

netio::Task<Result<void>> ProxySetProvider::Initial() {
  // Must come before the load: it remembers the executor that SetProxies needs for checking the
  // first list. If the load then fails, the loop is already running and the payload's list stays
  // in place.
  co_await StartHealthLoop();
  auto loaded = co_await fetcher_->Initial();
  if (!loaded) co_return Fail(loaded.error());
  // Read after the load, so it sees a header stored during that load, or else the text kept from
  // an earlier provider of this name.
  if (auto text = resource::GetSubscriptionInfo(name_); !text.empty()) {
    subscription_info_->Set(NewSubscriptionInfo(text));
  }
  // Reached only after a successful load; a failed one leaves existing connections open.
  CloseAllConnections(name_);
  co_return Result<void>{};
}

netio::Task<Result<void>> ProxySetProvider::Update() {
  // An update may come before Initial, and SetProxies still needs an executor to start a check.
  state_->RememberExecutor(co_await asio::this_coro::executor);
  auto r = co_await fetcher_->Update();
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

netio::Task<Result<void>> ProxySetProvider::SideUpdate(std::string bytes) {
  state_->RememberExecutor(co_await asio::this_coro::executor);
  auto r = co_await fetcher_->SideUpdate(std::move(bytes));
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

// The checker stops first and its result is dropped; the caller gets the fetcher's result.
Result<void> ProxySetProvider::CloseOnce() {
  (void)BaseProvider::CloseOnce();
  return fetcher_->Close();
}

Result<std::string> ProxySetProvider::MarshalJSON() const {
  return JSON(cp::String(VehicleType()), UpdatedAt(), GetSubscriptionInfo());
}

Result<ProxySetProviderPtr> NewProxySetProvider(std::string name, Duration interval, structure::List payload,
                                                ProxiesParser parser, cp::VehiclePtr vehicle,
                                                HealthCheckPtr healthCheck) {
  std::vector<ProxyPtr> initial;
  // An empty payload skips the parser, which refuses empty lists, so a provider can start with no
  // proxies until its first load.
  if (!payload.empty()) {
    auto parsed = parser(EncodeProxiesDocument(payload));
    if (!parsed) return Fail(parsed.error());
    initial = std::move(*parsed);
  }
  // Taken before vehicle is moved into the constructor. It is null for other kinds of vehicle,
  // which then get no header hook.
  auto http = std::dynamic_pointer_cast<resource::HTTPVehicle>(vehicle);
  auto p = std::make_shared<ProxySetProvider>(name, interval, std::move(parser), std::move(vehicle), healthCheck);
  if (!initial.empty()) {
    // Written directly instead of through ProviderState::SetProxies, so the version doesn't rise
    // and no check starts. No lock is taken, as the provider hasn't been handed out yet.
    p->state_->proxies = initial;
    healthCheck->SetProxies(std::move(initial));
  }
  if (http) {
    // Captures the slot and the name, not the provider: the provider owns the vehicle through its
    // fetcher, so a strong reference back would form a cycle.
    http->SetInRead([slot = p->subscription_info_, name](const http::Response& resp) {
      std::string text = http::HeaderGet(resp.Header(), "subscription-userinfo");
      // A response without the header keeps the earlier figures.
      if (text.empty()) return;
      // Stored by name as well, so that the Initial of a later provider with this name can pick it
      // up.
      resource::SetSubscriptionInfo(name, text);
      slot->Set(NewSubscriptionInfo(text));
    });
  }
  return p;
}

// ---- inline provider

InlineProvider::InlineProvider(std::string name, std::vector<ProxyPtr> proxies, HealthCheckPtr healthCheck)
    : BaseProvider(std::move(name), std::move(healthCheck)),
      update_at_(resource::WallNanos(std::chrono::system_clock::now())) {
  // Copied here and moved to the checker below, so both start with the same proxies.
  state_->proxies = proxies;
  state_->hc->SetProxies(std::move(proxies));
}

netio::Task<Result<void>> InlineProvider::Initial() {
  co_await StartHealthLoop();
  co_return Result<void>{};
}

netio::Task<Result<void>> InlineProvider::Update() {
  // The list is fixed, so an update only moves the time that UpdatedAt reports.
  update_at_.store(resource::WallNanos(std::chrono::system_clock::now()));
  co_return Result<void>{};
}

resource::WallTime InlineProvider::UpdatedAt() const {
  return resource::WallTime(
      std::chrono::duration_cast<resource::WallTime::duration>(std::chrono::nanoseconds(update_at_.load())));
}

Result<std::string> InlineProvider::MarshalJSON() const { return JSON("Inline", UpdatedAt(), std::nullopt); }

Result<InlineProviderPtr> NewInlineProvider(std::string name, std::optional<structure::List> payload,
                                            ProxiesParser parser, HealthCheckPtr healthCheck) {
  auto parsed = parser(EncodeProxiesDocument(payload.value_or(structure::List{})));
  if (!parsed) return Fail(parsed.error());
  return std::make_shared<InlineProvider>(std::move(name), std::move(*parsed), std::move(healthCheck));
}

// ---- compatible provider

CompatibleProvider::CompatibleProvider(std::string name, std::vector<ProxyPtr> proxies, HealthCheckPtr healthCheck)
    : BaseProvider(std::move(name), std::move(healthCheck)) {
  state_->proxies = std::move(proxies);
}

netio::Task<Result<void>> CompatibleProvider::Initial() {
  co_await StartHealthLoop();
  co_return Result<void>{};
}

netio::Task<Result<void>> CompatibleProvider::Update() { co_return Result<void>{}; }

Result<std::string> CompatibleProvider::MarshalJSON() const {
  // There is no update time to report; the default WallTime comes out as "0001-01-01T00:00:00Z".
  return JSON("Compatible", resource::WallTime{}, std::nullopt);
}

Result<CompatibleProviderPtr> NewCompatibleProvider(std::string name, std::vector<ProxyPtr> proxies,
                                                    HealthCheckPtr healthCheck) {
  if (proxies.empty()) return Fail(Error("provider need one proxy at least"));
  return std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies), std::move(healthCheck));
}

// Works in two passes: matching trackers are gathered during Range and closed afterwards, so that
// Close doesn't run inside the manager's iteration.
void CloseAllConnections(const std::string& providerName) {
  std::vector<statistic::TrackerPtr> matched;
  statistic::DefaultManager()->Range([&](const statistic::TrackerPtr& t) {
    for (const auto& chain : t->ProviderChains()) {
      if (chain == providerName) {
        matched.push_back(t);
        // One match is enough; going on could add the same tracker twice.
        break;
      }
    }
    return true;
  });
  for (const auto& t : matched) t->Close();
}

}  // namespace zelk::adapter::provider
