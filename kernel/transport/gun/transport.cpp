/*
 * Opens gun streams as a client, many of them over one HTTP/2 connection. Dial returns a
 * connection at once, and its start task gets the session from Session, which reuses the current
 * one, joins a dial under way or starts DialSession; the stream is then requested on it. The mutex
 * of a Transport guards its session, pending dial and closed flag. Client sits above and spreads
 * streams over several transports by their stream counts.
 */
#include "kernel/transport/gun/transport.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/runtime/runtime.h"
#include "kernel/component/tls/uconn.h"
#include "kernel/transport/gun/conn.h"

namespace zelk::gun {
namespace {

// One limit for the raw dial and the TLS handshake together, as both get the same context.
constexpr auto kDialTimeout = std::chrono::seconds(5);

mux::Headers RequestHeaders(const Config& cfg) {
  return {{":method", "POST"},
          {":scheme", "https"},
          {":authority", cfg.Host},
          {":path", ServicePath(cfg.ServiceName)},
          {"content-type", "application/grpc"},
          {"user-agent", cfg.UserAgent.empty() ? std::string(kDefaultUserAgent) : cfg.UserAgent}};
}

}  // namespace

// One dial and everyone waiting for it. The waiters hold it by shared pointer, so they can still
// read the result after the transport has dropped pending_; result is stored before done is
// closed.
struct Transport::PendingDial {
  std::shared_ptr<notify::Signal> done = notify::Signal::Make();
  Result<std::shared_ptr<mux::H2Session>> result = Fail(ErrNetClosing());
};

// request_ is built from the member cfg_, as the parameter has been moved from by then, so cfg_
// has to be declared before request_.
Transport::Transport(DialFn dial, std::optional<vmess::TLSConfig> tls, Config cfg)
    : dial_(std::move(dial)), tls_(std::move(tls)), cfg_(std::move(cfg)), request_(RequestHeaders(cfg_)) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

Transport::~Transport() { (void)Close(); }

TransportPtr NewTransport(DialFn dial, std::optional<vmess::TLSConfig> tls, Config cfg) {
  // HTTP/2 is spoken only where TLS agreed on it.
  if (tls && tls->NextProtos.empty()) tls->NextProtos = {"h2"};
  return std::make_shared<Transport>(std::move(dial), std::move(tls), std::move(cfg));
}

netio::Task<Result<netio::ConnPtr>> Transport::DialConn(Context ctx) {
  auto raw = co_await dial_(ctx);
  if (!raw) co_return Fail(raw.error());
  // Without a TLS configuration the raw connection is used as it is, with no protocol check.
  if (!tls_) co_return *raw;
  auto conn = co_await vmess::StreamTLSConn(ctx, *raw, *tls_);
  if (!conn) {
    (void)(*raw)->Close();
    co_return Fail(conn.error());
  }
  // With any of these four set, the negotiated protocol is not checked.
  bool camouflage = tls_->ShadowTLS || tls_->Restls || tls_->Reality || tls_->TLSMirror;
  if (!camouflage) {
    auto proto = tlsclient::GetTLSConnectionState(*conn).NegotiatedProtocol;
    if (proto != "h2") {
      (void)(*conn)->Close();
      co_return Fail(Errorf("http2: unexpected ALPN protocol {}, want {}", proto, "h2"));
    }
  }
  co_return *conn;
}

// Takes the transport as a shared pointer, so it stays alive until the detached task has finished.
netio::Task<void> Transport::DialSession(std::shared_ptr<Transport> self, std::shared_ptr<PendingDial> pending) {
  auto [ctx, cancel] = WithTimeout(self->ctx_, kDialTimeout);
  auto conn = co_await self->DialConn(ctx);
  Result<std::shared_ptr<mux::H2Session>> session = Fail(ErrNetClosing());
  if (!conn) {
    session = Fail(conn.error());
  } else {
    mux::H2Options options;
    options.auto_respond = false;
    options.require_ok = false;
    options.label = "http2";
    options.ping_interval = std::chrono::seconds(self->cfg_.PingInterval);
    session = mux::StartHttp2(*conn, mux::Role::kClient, std::move(options), co_await boost::asio::this_coro::executor);
    if (!session) (void)(*conn)->Close();
  }
  {
    std::lock_guard lock(self->mu_);
    // Clearing the pending dial and storing the session under one lock leaves no gap in which
    // another caller would find neither and start a second connection.
    self->pending_.reset();
    // Close may have run during the dial. The new session is then closed here, and the waiters get
    // ErrCanceled.
    if (session && self->closed_) {
      (*session)->Close();
      session = Fail(ErrCanceled());
    }
    if (session) self->session_ = *session;
    pending->result = session;
  }
  // Wakes the waiters after the lock is released, since each of them takes it to read the result.
  pending->done->Close();
}

netio::Task<Result<std::shared_ptr<mux::H2Session>>> Transport::Session() {
  std::shared_ptr<PendingDial> pending;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(ErrCanceled());
    // A draining session gets no new streams; the next caller dials a replacement.
    if (session_ && !session_->Draining()) co_return session_;
    if (!pending_) {
      pending_ = std::make_shared<PendingDial>();
      first = true;
    }
    pending = pending_;
  }
  if (first) {
    // The connection belongs to a strand of its own, not to the stream that asked first.
    auto strand = NewStrandOf(co_await boost::asio::this_coro::executor);
    boost::asio::co_spawn(strand, DialSession(shared_from_this(), pending), boost::asio::detached);
  }
  // The caller that started the dial waits like those who joined it, so all get the same session
  // or error.
  co_await pending->done->Wait();
  std::lock_guard lock(mu_);
  co_return pending->result;
}

netio::Task<Result<netio::ConnPtr>> Transport::Dial() {
  auto self = shared_from_this();
  // Counted before the stream opens, so Client also sees streams still being dialled when it
  // compares transports.
  count_.fetch_add(1);
  // The callback holds the transport, so a connection in use keeps it alive even when its other
  // owners are gone.
  auto conn = std::make_shared<Conn>([self] { self->count_.fetch_sub(1); });
  auto executor = co_await boost::asio::this_coro::executor;
  conn->Start(NewStrandOf(executor), [self](std::shared_ptr<Conn> c) -> netio::Task<Result<void>> {
    auto session = co_await self->Session();
    if (!session) co_return Fail(session.error());
    auto stream = (*session)->Request(self->request_);
    if (!stream) co_return Fail(stream.error());
    auto s = *stream;
    // Must come before the wait for the head: it lets writes go out while the response has not yet
    // arrived.
    c->Started(s);
    auto head = co_await s->Head();
    if (!head) co_return Fail(head.error());
    co_return Result<void>{};
  });
  co_return netio::ConnPtr(std::move(conn));
}

void Transport::CloseHttp2Connections() {
  std::shared_ptr<mux::H2Session> session;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but closed after it, so closing does not run with mu_ held. A dial
    // under way is untouched and will still store its session.
    session = std::exchange(session_, nullptr);
  }
  if (session) session->Close();
}

Result<void> Transport::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  // Ends the context from which dials take their timeout; closed_ is already set, so a dial that
  // succeeds all the same is thrown away.
  cancel_();
  httputils::CloseTransport(*this);
  return {};
}

Client::Client(int max_connections, int min_streams, int max_streams, Maker maker)
    : max_connections_(max_connections),
      min_streams_(min_streams),
      max_streams_(max_streams),
      maker_(std::move(maker)) {
  // With no limits given, all streams share one transport.
  if (max_connections_ == 0 && min_streams_ == 0 && max_streams_ == 0) max_connections_ = 1;
}

// Picks the transport with the fewest streams, then decides whether to add to it or make another.
// With max_connections 4 and min_streams 2, a lowest count of 1 is reused; a count of 2 makes a
// new transport until there are four.
TransportPtr Client::GetTransport() {
  std::lock_guard lock(mu_);
  TransportPtr best;
  for (auto& t : transports_)
    if (!best || t->Count() < best->Count()) best = t;
  auto make = [&] {
    transports_.push_back(maker_());
    return transports_.back();
  };
  if (!best) return make();
  auto count = best->Count();
  // An idle transport is reused whatever the limits say.
  if (count == 0) return best;
  if (max_connections_ >= 1) {
    if (int(transports_.size()) >= max_connections_ || count < min_streams_) return best;
    return make();
  }
  // Reached only without a connection limit. With max_streams 8, a count of 7 takes one more and a
  // count of 8 leads to a new transport; with max_streams 0, every transport that is not idle
  // counts as full.
  if (max_streams_ > 0 && count < max_streams_) return best;
  return make();
}

netio::Task<Result<netio::ConnPtr>> Client::Dial() { co_return co_await GetTransport()->Dial(); }

Result<void> Client::Close() {
  std::lock_guard lock(mu_);
  for (auto& t : transports_) (void)t->Close();  // a transport's close never fails
  transports_.clear();
  return {};
}

// Returns a copy, so the caller can go through it without the lock while the list changes.
std::vector<TransportPtr> Client::Transports() const {
  std::lock_guard lock(mu_);
  return transports_;
}

}  // namespace zelk::gun
