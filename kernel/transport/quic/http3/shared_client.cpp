/*
 * Keeps one live HTTP/3 connection and opens request streams on it for callers on other executors.
 * Open obtains the connection through Connect, which dials under `dialing_` when none is usable,
 * then hops to the connection's strand to send the head. `mu_` guards only `live_` and `closed_`
 * and is released before each co_await, while `dialing_` stays held across a dial.
 */
#include "kernel/transport/quic/http3/shared_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/runtime/runtime.h"

namespace zelk::quic::http3 {

namespace asio = boost::asio;

struct SharedClient::Live {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Client> client;
  asio::any_io_executor strand;
};

namespace {

// The connection ends on its strand, where its last references then go too.
void CloseOn(std::shared_ptr<SharedClient::Live> l) {
  if (!l) return;
  auto strand = l->strand;
  // The lambda takes over the reference, so if it is the last one the connection is destroyed on
  // the strand and not on the caller's thread.
  asio::post(strand, [l = std::move(l)] { (void)l->conn->CloseWithError(error::kNoError, ""); });
}

struct Attempt {
  Result<std::shared_ptr<RequestStream>> stream = Fail(ErrCanceled());
  bool ended = false;  // the connection was over before the request
  netio::Addr local, remote;
};

netio::Task<Attempt> OpenOn(std::shared_ptr<SharedClient::Live> l, Request head) {
  // Checked on the strand before anything is sent, so `ended` marks a request that is safe to
  // repeat. A failure of OpenRequest leaves it false.
  if (l->conn->CloseReason() || l->client->Failure()) co_return Attempt{.stream = Fail(ErrNetClosing()), .ended = true};
  Attempt out{.local = l->conn->LocalAddr(), .remote = l->conn->RemoteAddr()};
  out.stream = co_await l->client->OpenRequest(std::move(head));
  co_return out;
}

using Pair = std::pair<std::shared_ptr<Connection>, std::shared_ptr<Client>>;

netio::Task<Result<Pair>> DialOn(DialConnFunc dial, Context parent, std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = WithTimeout(parent, timeout);
  auto conn = co_await dial(ctx);
  // The timeout covers the dial alone; Client::New below runs without it.
  cancel();
  if (!conn) co_return Fail(conn.error());
  auto client = co_await Client::New(*conn);
  if (!client) {
    (void)(*conn)->CloseWithError(error::kInternalError, "");
    co_return Fail(client.error());
  }
  co_return Pair{*conn, *client};
}

}  // namespace

SharedClient::SharedClient(DialConnFunc dial, std::chrono::milliseconds dial_timeout, Context ctx)
    : dial_(std::move(dial)), dial_timeout_(dial_timeout), ctx_(std::move(ctx)) {}

SharedClient::~SharedClient() { Close(); }

void SharedClient::CloseConnection() {
  std::shared_ptr<Live> l;
  {
    std::lock_guard lock(mu_);
    l = std::move(live_);
  }
  CloseOn(std::move(l));
}

void SharedClient::Close() {
  {
    // Set before `live_` is taken: a dial finishing in between then sees `closed_` and doesn't
    // install its connection.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  CloseConnection();
}

std::optional<std::shared_ptr<SharedClient::Live>> SharedClient::Current(const std::shared_ptr<Connection>& ended) {
  std::lock_guard lock(mu_);
  // A null `ended`, as on a first attempt, accepts whatever is live.
  if (live_ && live_->conn != ended) return live_;
  return std::nullopt;
}

netio::Task<Result<std::shared_ptr<SharedClient::Live>>> SharedClient::Connect(std::shared_ptr<Connection> ended) {
  if (auto l = Current(ended)) co_return *l;
  auto guard = co_await ScopedLock(dialing_);
  // Two requests that both found A ended queue here; the first installs B, and the second gets B
  // without dialling.
  if (auto l = Current(ended)) co_return *l;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(ErrNetClosing());
  }
  auto strand = NewStrandOf(co_await asio::this_coro::executor);
  auto made = co_await asio::co_spawn(strand, DialOn(dial_, ctx_, dial_timeout_), asio::use_awaitable);
  if (!made) co_return Fail(made.error());
  auto fresh = std::make_shared<Live>(Live{made->first, made->second, strand});
  std::shared_ptr<Live> old;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    // If Close ran during the dial, the new connection itself is closed; otherwise the one it
    // replaces is.
    old = closed ? fresh : std::exchange(live_, fresh);
  }
  CloseOn(std::move(old));
  if (closed) co_return Fail(ErrNetClosing());
  co_return fresh;
}

netio::Task<Result<OpenedRequest>> SharedClient::Open(Request head) {
  std::shared_ptr<Connection> ended;
  for (int attempt = 0;; ++attempt) {
    auto l = co_await Connect(ended);
    if (!l) co_return Fail(l.error());
    auto tried = co_await asio::co_spawn((*l)->strand, OpenOn(*l, head), asio::use_awaitable);
    // A second ended connection falls through to the error already in `stream`, ErrNetClosing().
    if (tried.ended && attempt == 0) {
      ended = (*l)->conn;
      continue;
    }
    if (!tried.stream) co_return Fail(tried.stream.error());
    co_return OpenedRequest{std::move(*tried.stream), (*l)->strand, std::move(tried.local), std::move(tried.remote)};
  }
}

}  // namespace zelk::quic::http3
