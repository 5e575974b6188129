/*
 * Answers three requests: the JSON picture of proxies and groups, a selection in a group, and a
 * delay test. Each request fetches the tunnel's proxy map once and keeps it to the end, so its
 * lookups agree with one another. A refused selection comes back as text and a failed test as a
 * value. Selections look up their group under the caller's mutex, while delay tests queue for the
 * caller's semaphore. Both are passed by reference and must outlive the running task.
 */
#include "core/hub/proxy_methods.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "core/corelog/corelog.h"
#include "core/message/message.h"
#include "kernel/adapter/outboundgroup/group.h"
#include "kernel/adapter/proxy.h"
#include "kernel/common/context/context.h"
#include "kernel/common/utils/text.h"

namespace zelk::core {
namespace {

using api::AdapterType;

// Decides by type alone what is listed as a group. Being listed does not promise that a selection
// works, since selectableGroup asks for the wrapper and the interface instead.
bool isGroup(AdapterType type) {
  switch (type) {
    case AdapterType::Relay:
    case AdapterType::Selector:
    case AdapterType::Fallback:
    case AdapterType::URLTest:
    case AdapterType::LoadBalance:
      return true;
    default:
      return false;
  }
}

bool holdsGroup(const tunnel::ProxyMap& proxies, const std::string& name) {
  auto it = proxies.find(name);
  return it != proxies.end() && it->second && isGroup(it->second->Type());
}

// The group's selection interface, or the failure's text.
Result<adapter::outboundgroup::SelectAble*> selectableGroup(const tunnel::ProxyMap& proxies, const std::string& name) {
  auto it = proxies.find(name);
  if (it == proxies.end()) return Fail(Error("Not found group"));
  // A null map entry also ends here, because casting a null pointer yields null.
  auto wrapper = std::dynamic_pointer_cast<adapter::Proxy>(it->second);
  if (!wrapper) return Fail(Error("Group has invalid proxy type"));
  // The pointer is borrowed from the map's entry, so the caller has to keep the map while using
  // it.
  auto* group = dynamic_cast<adapter::outboundgroup::SelectAble*>(wrapper->Adapter().get());
  if (group == nullptr) return Fail(Error("Group is not selectable"));
  return group;
}

constexpr auto kDefaultDelayTimeout = std::chrono::seconds(5);

}  // namespace

// A name that `names` repeats is repeated in the result too, as nothing removes duplicates.
std::vector<std::string> proxyGroupNames(const tunnel::ProxyMap& proxies, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  if (std::find(names.begin(), names.end(), "GLOBAL") == names.end() && holdsGroup(proxies, "GLOBAL")) {
    out.emplace_back("GLOBAL");
  }
  for (const auto& name : names) {
    if (holdsGroup(proxies, name)) out.push_back(name);
  }
  return out;
}

Json handleGetProxies(tunnel::Tunnel& tunnel, const std::vector<std::string>& names) {
  auto all = tunnel.AllProxies();
  Json proxies = Json::object();
  for (const auto& [name, proxy] : *all) {
    auto text = proxy->MarshalJSON();
    // Parsing without exceptions turns malformed text into a discarded value. That, like a failed
    // MarshalJSON, becomes null, so one bad proxy does not cost the caller the whole list.
    Json value = text ? Json::parse(*text, nullptr, false) : Json();
    proxies[name] = value.is_discarded() ? Json() : std::move(value);
  }
  return Json{{"proxies", std::move(proxies)}, {"all", proxyGroupNames(*all, names)}};
}

netio::Task<std::string> handleChangeProxy(tunnel::TunnelPtr tunnel, std::mutex& selectionLock,
                                           ChangeProxyParams params) {
  std::unique_lock lock(selectionLock);
  auto all = tunnel->AllProxies();
  auto group = selectableGroup(*all, params.group_name);
  if (!group) co_return group.error().Message();
  if (params.proxy_name.empty()) {
    (*group)->ForceSet("");
    co_return std::string();
  }
  // A thread mutex must not be held across a suspension, and Set may suspend (a fallback
  // group tests the member): it runs after the lock is released, `all` keeping the group.
  lock.unlock();
  // A name the group does not know fails here, and its error text becomes the answer.
  auto done = co_await (*group)->Set(params.proxy_name);
  co_return done ? std::string() : done.error().Message();
}

netio::Task<Json> handleTestDelay(tunnel::TunnelPtr tunnel, AsyncSemaphore& slots, std::string defaultURL,
                                  TestDelayParams params) {
  std::string url = !params.test_url.empty() ? params.test_url
                    : !defaultURL.empty()    ? defaultURL
                                             : std::string(kDefaultTestURL);
  // Starts as the failure answer: a delay of 0 reads -1. Later steps only have to overwrite it on
  // success.
  Json result = DelayData(url, params.proxy_name, 0);
  auto all = tunnel->AllProxies();
  auto it = all->find(params.proxy_name);
  if (it == all->end()) {
    reportMissingDelayTestProxy(params.proxy_name);
    co_return result;
  }
  api::ProxyPtr proxy = it->second;
  const Duration timeout =
      params.timeout > 0 ? Duration(std::chrono::milliseconds(params.timeout)) : Duration(kDefaultDelayTimeout);
  // The lookup comes first, so an unknown proxy never waits for a slot. The wait and the test each
  // get the full timeout: with 2000 ms a call can wait almost 2 s and then test for another 2 s.
  if (!co_await slots.AcquireUntil(Clock::now() + timeout)) co_return Json();
  // releaseDelayTestSlot, also when the test faults
  std::unique_ptr<AsyncSemaphore, void (*)(AsyncSemaphore*)> slot(&slots, [](AsyncSemaphore* s) { s->Release(); });
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  auto delay = co_await proxy->URLTest(ctx, url, {});
  slot.reset();
  // A measured 0 is treated like a failure and leaves the -1 in place.
  if (delay && *delay != 0) result["value"] = static_cast<int>(*delay);
  co_return result;
}

void reportMissingDelayTestProxy(const std::string& name) {
  static std::atomic<int64_t> lastReport{0};  // steady-clock nanoseconds; 0: never
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = lastReport.load();
  // A suppressed report leaves `lastReport` alone, so steady misses still log about once a second.
  // After a report at 0 ms, one at 400 ms is dropped and one at 1100 ms is logged.
  if (last != 0 && now - last < std::chrono::nanoseconds(std::chrono::seconds(1)).count()) return;
  if (!lastReport.compare_exchange_strong(last, now)) return;  // a concurrent report won
  logError("delay test: {} is not part of the applied config", utils::Quote(name));
}

}  // namespace zelk::core
