/*
 * Measures delay by sending HEAD requests through an adapter, and keeps the outcomes both overall
 * and per test URL. URLTest awaits Measure, which dials, sends the request and judges the status,
 * then passes every outcome to Record. Record calls the global hook and updates the flags and
 * histories that the query methods and MarshalJSON read. Tests may overlap: flags and histories
 * are updated in separate steps, so a reader can see one ahead of the other.
 */
#include "kernel/adapter/proxy.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>

#include <nlohmann/json.hpp>

#include "kernel/adapter/test_url.h"
#include "kernel/adapter/url_test_client.h"
#include "kernel/common/log/log.h"
#include "kernel/common/netio/close_guard.h"
#include "kernel/component/ca/ca.h"

namespace zelk::adapter {

atomic::Bool UnifiedDelay;
atomic::TypedValue<DelayHookFn> DelayHook;

namespace {

// What a finished exchange measured.
struct Measured {
  uint16_t delay = 0;
  bool satisfied = false;
};

// Appends one record and drops the oldest beyond the limit, each a locked step of its own.
void Append(queue::Queue<api::DelayHistory>& history, api::DelayHistory record) {
  history.Put(record);
  // A reader arriving between the two steps can see an eleventh record.
  if (history.Len() > kMaxDelayHistory) history.Pop();
}

// The parameters are taken by value so that they live in the coroutine's frame across its
// suspensions.
netio::Task<Result<Measured>> Measure(api::ProxyAdapterPtr adapter, Context ctx, std::string url,
                                      api::StatusRanges expected) {
  // Read once, so switching the setting during a test does not change how that test is measured.
  const bool unified = UnifiedDelay.Load();
  auto parsed = ParseTestURL(url);
  if (!parsed) co_return Fail(parsed.error());
  std::string port = parsed->port;
  if (port.empty()) {
    if (parsed->scheme == "http") {
      port = "80";
    } else if (parsed->scheme == "https") {
      port = "443";
    } else {
      co_return Failf("{} scheme not Support", url);
    }
  }
  auto metadata = std::make_shared<api::Metadata>();
  if (auto r = metadata->SetRemoteAddress(netio::JoinHostPort(parsed->host, port)); !r) {
    co_return Fail(r.error());
  }

  // The clock starts before the dial, so a test with one request also counts connecting and any
  // handshake.
  auto start = Clock::now();
  auto dialed = co_await adapter->DialContext(ctx, metadata);
  if (!dialed) co_return Fail(dialed.error());
  netio::ConnPtr conn = std::move(*dialed);
  // Declared before the client, and therefore destroyed after it, on every return path below.
  netio::CloseGuard closer(conn);

  // The kernel's roots and clock, no pinning.
  auto tls = ca::GetTLSConfig(ca::Option{});
  if (!tls) co_return Fail(tls.error());
  HeadClient client(conn, std::move(*parsed), HeadClientOptions{.tls = std::move(*tls)});
  auto status = co_await client.Head(ctx);
  if (!status) co_return Fail(status.error());

  if (unified) {
    const auto second_start = Clock::now();
    auto second = co_await client.Head(ctx);
    if (second) {
      // Status and start are replaced together, so the status judged and the time reported belong
      // to the same exchange. If the second request fails, the first status stands and the time
      // still counts from before the dial.
      status = second;
      start = second_start;
    } else if (url.starts_with("http://")) {
      log::Errorln("{} failed to get the second response from {}: {}", adapter->Name(), url, second.error());
      log::Warnln(
          "It is recommended to use HTTPS for provider.health-check.url and group.url to "
          "ensure better reliability. Due to some proxy providers hijacking test addresses and "
          "not being compatible with repeated HEAD requests, using HTTP may result in failed "
          "tests.");
    }
  }

  Measured out;
  // The bound is checked before the cast, since 65736 would otherwise wrap to 200 and pass as a
  // good status.
  out.satisfied = *status <= UINT16_MAX && expected.Check(static_cast<uint16_t>(*status));
  out.delay = DelayMillis(Clock::now() - start);
  co_return out;
}

}  // namespace

uint16_t DelayMillis(Duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Clamps in the wide type before narrowing: 70 s is 70000 ms and becomes 65535, where a bare
  // cast would give 4464. The conversion above drops fractions, so 1999 us counts as 1 ms.
  return static_cast<uint16_t>(std::clamp<decltype(ms)>(ms, 1, UINT16_MAX));
}

Proxy::Proxy(api::ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

std::shared_ptr<Proxy> NewProxy(api::ProxyAdapterPtr adapter) { return std::make_shared<Proxy>(std::move(adapter)); }

netio::Task<Result<api::ConnPtr>> Proxy::DialContext(Context ctx, api::MetadataPtr metadata) {
  // The copy in the coroutine's frame keeps the adapter alive if this wrapper is destroyed while
  // the dial is suspended.
  auto adapter = adapter_;
  co_return co_await adapter->DialContext(std::move(ctx), std::move(metadata));
}

netio::Task<Result<api::PacketConnPtr>> Proxy::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  auto adapter = adapter_;
  co_return co_await adapter->ListenPacketContext(std::move(ctx), std::move(metadata));
}

netio::Task<Result<uint16_t>> Proxy::URLTest(Context ctx, std::string url, api::StatusRanges expected) {
  Result<Measured> measured = Fail(Error(""));
  try {
    measured = co_await Measure(adapter_, ctx, url, std::move(expected));
  } catch (...) {
    measured = Fail(ErrorFromException(std::current_exception()));
  }
  const uint16_t delay = measured ? measured->delay : 0;
  Record(url, delay, measured.has_value(), measured && measured->satisfied);
  if (!measured) co_return Fail(measured.error());
  co_return delay;
}

// Splits one outcome into two views. With "200-299" expected and a 302 after 40 ms, the hook and
// the overall history get 40 and alive_ stays true, while the URL's flag turns false and its
// history gets 0.
void Proxy::Record(const std::string& url, uint16_t delay, bool ok, bool satisfied) {
  if (auto hook = DelayHook.Load()) hook(url, adapter_->Name(), delay);
  api::DelayHistory record{std::chrono::system_clock::now(), ok ? delay : uint16_t{0}};
  alive_.Store(ok);
  Append(history_, record);

  // Overlapping first tests of a URL must end up with the same state object, or one of their
  // records would be lost.
  auto state = extra_.LoadOrStoreFn(url, [] { return std::make_shared<UrlState>(); }).first;
  state->alive.Store(ok && satisfied);
  if (!satisfied) record.Delay = 0;
  Append(state->history, record);
}

bool Proxy::AliveForTestUrl(const std::string& url) const {
  if (auto [state, ok] = extra_.Load(url); ok) return state->alive.Load();
  return alive_.Load();
}

std::vector<api::DelayHistory> Proxy::DelayHistory() const { return history_.Copy(); }

std::vector<api::DelayHistory> Proxy::DelayHistoryForTestUrl(const std::string& url) const {
  if (auto [state, ok] = extra_.Load(url); ok) return state->history.Copy();
  return {};
}

std::map<std::string, api::ProxyState> Proxy::ExtraDelayHistories() const {
  std::map<std::string, api::ProxyState> out;
  extra_.Range([&](const std::string& url, const UrlStatePtr& state) {
    out.emplace(url, api::ProxyState{state->alive.Load(), state->history.Copy()});
    return true;
  });
  return out;
}

uint16_t Proxy::LastDelayForTestUrl(const std::string& url) const {
  constexpr uint16_t kUnknown = UINT16_MAX;
  auto [state, ok] = extra_.Load(url);
  if (!ok || !state->alive.Load()) return kUnknown;
  const uint16_t delay = state->history.Last().Delay;
  // Record sets the flag before it appends, so a URL that has just recovered can briefly show a
  // true flag over the 0 of its last failure.
  return delay == 0 ? kUnknown : delay;
}

Result<std::string> Proxy::MarshalJSON() const {
  auto inner = adapter_->MarshalJSON();
  if (!inner) return Fail(inner.error());
  nlohmann::json out = nlohmann::json::parse(*inner, nullptr, /*allow_exceptions=*/false);
  // Text that does not parse, or is not an object, is replaced by an empty object, so the members
  // below are still reported.
  if (!out.is_object()) out = nlohmann::json::object();
  out["history"] = DelayHistory();
  out["extra"] = ExtraDelayHistories();
  out["alive"] = alive_.Load();
  out["name"] = Name();
  out["udp"] = SupportUDP();
  out["uot"] = SupportUOT();
  const auto info = ProxyInfo();
  out["xudp"] = info.XUDP;
  out["tfo"] = info.TFO;
  out["mptcp"] = info.MPTCP;
  out["smux"] = info.SMUX;
  out["interface"] = info.Interface;
  out["routing-mark"] = info.RoutingMark;
  out["provider-name"] = info.ProviderName;
  out["dialer-proxy"] = info.DialerProxy;
  // Invalid UTF-8, in a name for instance, is written as the replacement character; the default
  // handler would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zelk::adapter
