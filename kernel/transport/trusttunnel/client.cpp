/*
 * Opens TCP, UDP and ICMP flows through an HTTP/2 or HTTP/3 round tripper and spreads them over a
 * pool of clients. Dial, ListenPacket and ListenICMP all pass through Client::Open, which counts
 * the flow and, if health checks are on, starts a timer loop on first use. A flow that answers 200
 * pushes the next check back, so checks run only after a quiet spell. PoolClient reads the flow
 * counts to decide between reusing a client and creating one.
 */
#include "kernel/transport/trusttunnel/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "kernel/transport/trusttunnel/h2_round_tripper.h"
#include "kernel/transport/trusttunnel/h3_round_tripper.h"

namespace zelk::trusttunnel {
namespace {

namespace asio = boost::asio;

// Used both as the quiet time before a check and as the time limit of the check itself.
constexpr auto kCheckEvery = std::chrono::seconds(7);

// An empty list is filled in with proto, which changes the config that was passed in. A list that
// is already set must contain proto, or the call fails.
Result<void> RequireALPN(vmess::TLSConfig& tls, const std::string& proto) {
  auto& protos = tls.NextProtos;
  if (protos.empty()) {
    protos = {proto};
    return {};
  }
  if (std::find(protos.begin(), protos.end(), proto) == protos.end()) return Failf("require alpn {}", proto);
  return {};
}

}  // namespace

// The health check's timer, re-armed by every accepted flow; a check runs when it fires.
struct Client::Checker {
  // The client and its check loop each hold the Checker through a shared_ptr, so the mutex and
  // timer stay valid for the loop after the client is gone.
  std::mutex mu;
  std::optional<asio::steady_timer> timer;  // under mu
  bool closed = false;                      // under mu
};

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  if (!options.TLSConfig) options.TLSConfig = std::make_shared<vmess::TLSConfig>();
  if (auto r = RequireALPN(*options.TLSConfig, options.QUIC ? "h3" : "h2"); !r) return Fail(r.error());
  auto rt = options.QUIC ? NewH3RoundTripper(options) : NewH2RoundTripper(options);
  return std::make_shared<Client>(std::move(options), std::move(rt));
}

// auth_ is built from options_, since the parameter has been moved from. Members initialise in
// declaration order, so options_ must be declared before auth_.
Client::Client(ClientOptions options, std::unique_ptr<RoundTripper> rt)
    : options_(std::move(options)),
      auth_(BasicAuth(options_.Username, options_.Password)),
      rt_(std::move(rt)),
      checker_(std::make_shared<Checker>()) {}

Client::~Client() { (void)Close(); }

netio::Task<Result<std::shared_ptr<ClientFlow>>> Client::Open(Context ctx, std::string authority, std::string ua) {
  if (options_.HealthCheck) {
    auto ex = co_await asio::this_coro::executor;
    // The loop starts once per client, on the executor of the first flow. If Close came first, no
    // timer is created.
    std::call_once(started_, [this, ex] {
      std::lock_guard lock(checker_->mu);
      if (checker_->closed) return;
      checker_->timer.emplace(ex, kCheckEvery);
      StartHealthChecks();
    });
  }
  // Counted before the open is awaited, so the pool already sees a pending flow as load.
  ++count_;
  // The weak pointer lets a flow outlive its client: release then does nothing, and the flow does
  // not keep the client alive.
  auto release = [self = weak_from_this()] {
    if (auto s = self.lock()) --s->count_;
  };
  auto opened = co_await rt_->Open(ctx, std::move(authority), std::move(ua), auth_);
  if (!opened) {
    // No ClientFlow exists on this path to take over release, so the count is undone here.
    release();
    co_return Fail(opened.error());
  }
  // Wraps the stream's status call so that a 200 counts as proof of life and postpones the check.
  // The result itself is passed on unchanged.
  StatusFn status = [inner = std::move(opened->status), self = weak_from_this()]() -> netio::Task<Result<int>> {
    auto st = co_await inner();
    if (st && *st == 200) {
      if (auto s = self.lock()) s->Rearm();
    }
    co_return st;
  };
  co_return std::make_shared<ClientFlow>(std::move(opened->stream), std::move(status), std::move(release));
}

netio::Task<Result<netio::ConnPtr>> Client::Dial(Context ctx, std::string target) {
  auto flow = co_await Open(std::move(ctx), std::move(target), TCPUserAgent());
  if (!flow) co_return Fail(flow.error());
  co_return netio::ConnPtr(*flow);
}

netio::Task<Result<netio::PacketConnPtr>> Client::ListenPacket(Context ctx) {
  auto flow = co_await Open(std::move(ctx), std::string(kUDPAuthority), std::string(kUDPUserAgent));
  if (!flow) co_return Fail(flow.error());
  co_return std::make_shared<ClientPacketConn>(std::move(*flow));
}

netio::Task<Result<std::shared_ptr<ICMPConn>>> Client::ListenICMP(Context ctx) {
  auto flow = co_await Open(std::move(ctx), std::string(kICMPAuthority), std::string(kICMPUserAgent));
  if (!flow) co_return Fail(flow.error());
  co_return std::make_shared<ICMPConn>(std::move(*flow));
}

// Calls the round tripper directly instead of Open, so a check does not add to the flow count that
// the pool balances on.
netio::Task<Result<void>> Client::HealthCheck(Context ctx) {
  auto opened = co_await rt_->Open(ctx, std::string(kCheckAuthority), std::string(kCheckUserAgent), auth_);
  // Runs whether or not the open worked. The loop waits on the same timer, and a timer left
  // expired would complete at once and make the loop spin.
  Rearm();
  if (!opened) co_return Fail(opened.error());
  (void)opened->stream->CloseWrite();
  auto status = co_await opened->status();
  (void)opened->stream->Close();
  if (!status) co_return Fail(status.error());
  if (*status != 200) co_return Fail(UnexpectedStatus(*status));
  co_return Result<void>{};
}

// Setting a new expiry cancels the pending wait, which wakes the check loop with
// operation_aborted. Before the first flow there is no timer, and nothing happens.
void Client::Rearm() {
  std::lock_guard lock(checker_->mu);
  if (checker_->timer && !checker_->closed) checker_->timer->expires_after(kCheckEvery);
}

// Call with checker_->mu held, as the timer is read here without locking.
void Client::StartHealthChecks() {
  auto ex = checker_->timer->get_executor();
  // The pointers are passed as arguments, not captured: arguments are copied into the coroutine
  // frame, while captures would die with the temporary lambda.
  asio::co_spawn(
      ex,
      [](std::weak_ptr<Client> weak, std::shared_ptr<Checker> checker) -> netio::Task<void> {
        for (;;) {
          asio::steady_timer* timer = nullptr;
          {
            // The lock covers only the look at the state and ends before the wait, because Rearm
            // and Close need it while the loop sleeps.
            std::lock_guard lock(checker->mu);
            if (checker->closed || !checker->timer) co_return;
            timer = &*checker->timer;
          }
          auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
          // The top of the loop tells the two cases apart by reading closed.
          if (ec == asio::error::operation_aborted) continue;  // re-armed, or closed
          // A strong reference is held only while a check runs, so the sleeping loop does not keep
          // the client alive.
          auto self = weak.lock();
          if (!self) co_return;
          auto [checking, cancel] = WithTimeout(Context::Background(), kCheckEvery);
          (void)co_await self->HealthCheck(checking);
        }
      }(weak_from_this(), checker_),
      asio::detached);
}

Result<void> Client::Close() {
  {
    std::lock_guard lock(checker_->mu);
    // Set before the cancel, under the same lock, so the loop that wakes up finds it and ends.
    checker_->closed = true;
    if (checker_->timer) checker_->timer->cancel();
  }
  rt_->CloseConnections();
  return {};
}

// Returns the index of the client to reuse, or nullopt when a new one should be created. With 8
// connections and 5 streams, counts {4, 6} pick index 0, while {6, 5} ask for a third client; once
// there are 8, the least loaded is reused whatever its count.
std::optional<size_t> PickClient(const std::vector<int64_t>& counts, int64_t max_connections, int64_t min_streams,
                                 int64_t max_streams) {
  if (counts.empty()) return std::nullopt;
  size_t best = 0;
  // The strict comparison keeps the lowest index on a tie.
  for (size_t i = 1; i < counts.size(); ++i) {
    if (counts[i] < counts[best]) best = i;
  }
  const int64_t c = counts[best];
  // An idle client is reused under any limits.
  if (c == 0) return best;
  if (max_connections > 0) {
    if (int64_t(counts.size()) >= max_connections) return best;
    if (c < min_streams) return best;
    return std::nullopt;
  }
  // Applies only without a connection limit. With max_streams 10, a count of 9 is reused and 10
  // asks for a new client; with max_streams 0, any busy client does.
  if (max_streams > 0 && c < max_streams) return best;
  return std::nullopt;
}

Result<std::shared_ptr<PoolClient>> PoolClient::New(ClientOptions options) {
  // The first client is created up front so that bad options fail here and not on the first flow.
  auto first = Client::New(options);
  if (!first) return Fail(first.error());
  auto pool = std::make_shared<PoolClient>(std::move(options));
  pool->clients_.push_back(std::move(*first));
  return pool;
}

PoolClient::PoolClient(ClientOptions options) : options_(std::move(options)) {
  // The defaults apply only if all three are zero. Setting MaxConnections to 4 alone leaves
  // min_streams_ at 0, so a new client is added whenever none is idle, up to 4.
  if (options_.MaxConnections == 0 && options_.MinStreams == 0 && options_.MaxStreams == 0) {
    max_connections_ = 8;
    min_streams_ = 5;
  } else {
    max_connections_ = options_.MaxConnections;
    min_streams_ = options_.MinStreams;
    max_streams_ = options_.MaxStreams;
  }
}

size_t PoolClient::Clients() {
  std::lock_guard lock(mu_);
  return clients_.size();
}

Result<std::shared_ptr<Client>> PoolClient::GetClient() {
  // Held from counting to insertion, so two callers can't both add a client on the strength of the
  // same counts. If Client::New fails, the list is unchanged.
  std::lock_guard lock(mu_);
  std::vector<int64_t> counts;
  for (const auto& c : clients_) counts.push_back(c->Count());
  if (auto i = PickClient(counts, max_connections_, min_streams_, max_streams_)) return clients_[*i];
  auto fresh = Client::New(options_);
  if (!fresh) return Fail(fresh.error());
  clients_.push_back(*fresh);
  return *fresh;
}

netio::Task<Result<netio::ConnPtr>> PoolClient::Dial(Context ctx, std::string target) {
  auto c = GetClient();
  if (!c) co_return Fail(c.error());
  co_return co_await (*c)->Dial(std::move(ctx), std::move(target));
}

netio::Task<Result<netio::PacketConnPtr>> PoolClient::ListenPacket(Context ctx) {
  auto c = GetClient();
  if (!c) co_return Fail(c.error());
  co_return co_await (*c)->ListenPacket(std::move(ctx));
}

netio::Task<Result<std::shared_ptr<ICMPConn>>> PoolClient::ListenICMP(Context ctx) {
  auto c = GetClient();
  if (!c) co_return Fail(c.error());
  co_return co_await (*c)->ListenICMP(std::move(ctx));
}

Result<void> PoolClient::Close() {
  std::vector<std::shared_ptr<Client>> all;
  {
    std::lock_guard lock(mu_);
    // The list is emptied under the lock and the clients are closed after it is released, so other
    // callers don't wait for the closing.
    all.swap(clients_);
  }
  for (auto& c : all) (void)c->Close();
  return {};
}

}  // namespace zelk::trusttunnel
