/*
 * Sends DNS queries over TLS connections and queues the ones that answered for later queries. A
 * query enters through ExchangeContext, which runs exchange in the caller's task or, when the
 * caller's context can end, in a task of its own. There exchange takes an idle connection or has
 * open dial and handshake a new one, and ExchangeOn asks the question on that connection's strand.
 * A connection that answered goes through putBack into the queue, which callers share under
 * access_, while a failed one is closed.
 */
#include "kernel/dns/dot.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/singleflight/latch.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/dns/exchange.h"

namespace zelk::dns {
namespace {

namespace asio = boost::asio;

// conn is set only when reply holds a message, so whoever sees a good reply may queue conn without
// checking it.
struct Outcome {
  Result<Msg> reply = Fail(ErrCanceled());
  netio::ConnPtr conn;  // the connection that answered, kept for reuse
};

Task<Outcome> ExchangeOn(netio::ConnPtr conn, Msg query) {
  Outcome out{.reply = co_await ExchangeOver(*conn, query, false), .conn = conn};
  // A failed exchange can leave part of a reply unread on the stream, which the next query would
  // take for its own, so the connection is closed rather than handed back.
  if (!out.reply) {
    (void)conn->Close();
    out.conn = nullptr;
  }
  co_return out;
}

void CloseAll(std::deque<netio::ConnPtr> conns) {
  for (auto& c : conns) (void)c->Close();
}

}  // namespace

dnsOverTLS::dnsOverTLS(std::string host, std::string port, UpstreamDialerPtr dialer, bool skipCertVerify,
                       std::string nameCertVerify, bool disableReuse)
    : port_(std::move(port)),
      host_(std::move(host)),
      dialer_(std::move(dialer)),
      skip_cert_verify_(skipCertVerify),
      name_cert_verify_(std::move(nameCertVerify)),
      disable_reuse_(disableReuse) {}

// Close works without shared_from_this, which would throw here because the last shared owner is
// already gone.
dnsOverTLS::~dnsOverTLS() { (void)Close(); }

std::string dnsOverTLS::Address() const { return "tls://" + netio::JoinHostPort(host_, port_); }

size_t dnsOverTLS::IdleCount() const {
  std::lock_guard lock(access_);
  return connections_.size();
}

Task<Result<Msg>> dnsOverTLS::ExchangeContext(Context ctx, Msg query) {
  auto ex = co_await asio::this_coro::executor;
  if (!ctx.CanEnd()) co_return co_await exchange(std::move(ctx), std::move(query), ex);
  // The exchange goes on by itself when the caller gives up, and puts its connection back.
  struct Shared {
    std::optional<Result<Msg>> reply;
    std::shared_ptr<notify::Waker> waker = notify::Waker::Make();
  };
  auto shared = std::make_shared<Shared>();
  // self keeps the client alive after the caller has left. Everything is passed as a parameter
  // because captures would die with the temporary lambda while its coroutine still runs.
  singleflight::Spawn(ex,
                      [](std::shared_ptr<dnsOverTLS> self, Context ctx, Msg query, asio::any_io_executor ex,
                         std::shared_ptr<Shared> shared) -> Task<void> {
                        // The reply is stored before the wake, since the caller reads it once Wait
                        // returns 0.
                        shared->reply.emplace(co_await self->exchange(std::move(ctx), std::move(query), ex));
                        shared->waker->Wake(0);
                      }(shared_from_this(), ctx, std::move(query), ex, shared));
  // The context's end races the exchange for one waker: 1 means the context ended, 0 that the
  // reply is there. The callback holds the waker itself and nothing of this coroutine's frame.
  auto stop = ctx.AfterFunc([w = shared->waker] { w->Wake(1); });
  const int won = co_await shared->waker->Wait();
  stop();
  if (won == 0 && shared->reply) co_return std::move(*shared->reply);
  co_return Fail(ctx.Err().value_or(ErrCanceled()));
}

Task<Result<Msg>> dnsOverTLS::exchange(Context ctx, Msg query, asio::any_io_executor ex) {
  // Each failed round uses up one idle connection. With three stale ones queued and no other
  // caller, three rounds fail and the fourth dials.
  for (;;) {
    if (auto err = ctx.Err()) co_return Fail(*err);
    std::optional<Idle> idle;
    if (!disable_reuse_) {
      std::lock_guard lock(access_);
      if (!connections_.empty()) {
        idle = std::move(connections_.back());
        connections_.pop_back();
      }
    }
    Outcome out;
    asio::any_io_executor strand;
    if (idle) {
      strand = idle->strand;
      // The query is copied, not moved, because a failed attempt needs it again in the next round.
      out = co_await asio::co_spawn(strand, ExchangeOn(idle->conn, query), asio::use_awaitable);
      // A stale idle connection costs one attempt; the next one, or a fresh dial, follows.
      if (!out.reply) continue;
    } else {
      strand = NewStrandOf(ex);
      out = co_await asio::co_spawn(
          strand,
          [](std::shared_ptr<dnsOverTLS> self, Context ctx, Msg query) -> Task<Outcome> {
            auto conn = co_await self->open(std::move(ctx));
            if (!conn) co_return Outcome{.reply = Fail(conn.error())};
            co_return co_await ExchangeOn(std::move(*conn), std::move(query));
          }(shared_from_this(), ctx, query),
          asio::use_awaitable);
      // A failure on a new connection is final: staleness cannot explain it, so it goes to the
      // caller without another dial.
      if (!out.reply) co_return std::move(out.reply);
    }
    putBack(Idle{.conn = std::move(out.conn), .strand = std::move(strand)});
    co_return std::move(out.reply);
  }
}

void dnsOverTLS::putBack(Idle idle) {
  if (disable_reuse_) {
    (void)idle.conn->Close();
    return;
  }
  std::deque<netio::ConnPtr> evicted;
  {
    std::lock_guard lock(access_);
    // New connections join at the back and the longest idle leave at the front. If the queue holds
    // 8 and a ninth returns, the first is evicted and the size stays 8.
    while (connections_.size() >= kMaxIdle) {
      evicted.push_back(std::move(connections_.front().conn));
      connections_.pop_front();
    }
    connections_.push_back(std::move(idle));
  }
  // Closing waits until the lock is released, so other callers are not held up by it.
  CloseAll(std::move(evicted));
}

Task<Result<netio::ConnPtr>> dnsOverTLS::open(Context ctx) {
  auto raw = co_await dialer_->DialContext(ctx, "tcp", netio::JoinHostPort(host_, port_));
  if (!raw) co_return Fail(raw.error());
  auto config = std::make_shared<ca::TLSConfig>();
  // The certificate is checked against the host of the address unless name_cert_verify_ or
  // skip_cert_verify_ changes that.
  config->ServerName = host_;
  config->InsecureSkipVerify = skip_cert_verify_;
  auto completed = ca::GetTLSConfig(ca::Option{.TLSConfig = config, .NameCertVerify = name_cert_verify_});
  if (!completed) {
    (void)(*raw)->Close();
    co_return Fail(completed.error());
  }
  auto plan = tls::StandardClientHello(**completed);
  if (!plan) {
    (void)(*raw)->Close();
    co_return Fail(plan.error());
  }
  // The handshake is bounded by the caller's context: its end closes the connection.
  const AfterFuncGuard stop(ctx.AfterFunc([c = *raw] { (void)c->Close(); }));
  auto conn = co_await tls::Client(*raw, *completed, std::move(*plan));
  // The callback is removed once the handshake is over; otherwise a context ending later would
  // close a connection that is already queued for reuse.
  stop();
  if (!conn) {
    (void)(*raw)->Close();
    // When the context's end closed the socket, the handshake error is only a consequence, so the
    // context's own error is reported.
    if (auto err = ctx.Err()) co_return Fail(*err);
    co_return Fail(conn.error());
  }
  co_return netio::ConnPtr(std::move(*conn));
}

void dnsOverTLS::ResetConnection() {
  // With reuse disabled putBack never queues anything, so there is nothing to close. Otherwise
  // only queued connections are closed; one in use is out of the queue and returns to it after its
  // exchange.
  if (disable_reuse_) return;
  std::deque<netio::ConnPtr> idle;
  {
    std::lock_guard lock(access_);
    for (auto& c : connections_) idle.push_back(std::move(c.conn));
    connections_.clear();
  }
  CloseAll(std::move(idle));
}

Result<void> dnsOverTLS::Close() {
  ResetConnection();
  return {};
}

std::shared_ptr<dnsOverTLS> newDoTClient(const std::string& address, resolver::ResolverPtr r,
                                         const std::map<std::string, std::string>& params,
                                         api::ProxyAdapterPtr proxyAdapter, const std::string& proxyName) {
  std::string host, port;
  // An address that does not split leaves host and port empty, and no error is reported at this
  // point.
  if (auto hp = netio::SplitHostPort(address)) std::tie(host, port) = *hp;
  auto param = [&](const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  // The two switches compare with exactly "true"; "TRUE" or "1" counts as off.
  return std::make_shared<dnsOverTLS>(
      std::move(host), std::move(port), newUpstreamDialer(std::move(r), std::move(proxyAdapter), proxyName),
      param("skip-cert-verify") == "true", param("name-cert-verify"), param("disable-reuse") == "true");
}

}  // namespace zelk::dns
