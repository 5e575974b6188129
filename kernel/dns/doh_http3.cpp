/*
 * Sends DNS over HTTPS GET requests over one shared QUIC connection and collects each reply with
 * its body. A request takes the current connection, or dials one while others wait, and then runs
 * as a coroutine on that connection's own strand, where the connection and its client are used.
 * The current connection and the closed flag are shared between callers under a plain mutex, which
 * is released before any suspension. A request that finds its connection already ended is tried
 * once more on another one.
 */
#include "kernel/dns/doh_http3.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/context/end_post.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/dns/doq.h"
#include "kernel/transport/quic/connection.h"
#include "kernel/transport/quic/http3/client.h"
#include "kernel/transport/quic/http3/frame.h"

namespace zelk::dns {
namespace {

namespace asio = boost::asio;

Error ClosedError() { return Error("use of closed network connection", ErrorKind::kClosed); }

// Read on the connection's strand only.
bool LiveIsOpen(const dohHTTP3Transport::Live& l) { return !l.conn->CloseReason() && !l.client->Failure(); }

struct RequestOutcome {
  Result<dohResponse> response = Fail(ErrCanceled());
  bool noConnection = false;  // the connection had ended before the request: dial anew
};

// Ends the connection on its strand, where its last references then go too.
void CloseLiveOn(dohHTTP3Transport::Live l) {
  // Copied out first, because l is moved into the handler in the same call that names the strand.
  auto strand = l.strand;
  asio::post(strand, [l = std::move(l)] { (void)l.conn->CloseWithError(quic::http3::error::kNoError, ""); });
}

// On the connection's strand: the request, its response head and the whole body.
netio::Task<RequestOutcome> RequestOn(Context ctx, dohHTTP3Transport::Live l, std::string authority,
                                      std::string target) {
  // Nothing has been sent at this point, so Get can repeat the request without the server seeing
  // it twice.
  if (!LiveIsOpen(l)) co_return RequestOutcome{.response = Fail(ClosedError()), .noConnection = true};
  // A request stream cannot be cut short from here; the caller's end closes the connection.
  EndPost stop(ctx, co_await asio::this_coro::executor, [weak = std::weak_ptr<quic::Connection>(l.conn)] {
    // Every other request on this connection fails with it. The weak reference keeps the callback
    // from prolonging the connection's life.
    if (auto c = weak.lock()) (void)c->CloseWithError(quic::http3::error::kRequestCancelled, "");
  });
  // A lambda, so that each early exit still passes through stop.Stop() and the context check
  // below.
  auto run = [&]() -> netio::Task<Result<dohResponse>> {
    auto rs = co_await l.client->OpenRequest(
        {.method = "GET", .authority = authority, .path = target, .headers = {{"accept", "application/dns-message"}}});
    if (!rs) co_return Fail(rs.error());
    if (auto c = (*rs)->CloseWrite(); !c) co_return Fail(c.error());
    auto head = co_await (*rs)->ReadResponse();
    if (!head) co_return Fail(head.error());
    dohResponse out{.status = head->status};
    std::vector<std::byte> buf(16 * 1024);
    for (;;) {
      auto n = co_await (*rs)->Read(buf);
      if (!n) {
        // End of stream is the normal finish. Any other error travels beside the status and the
        // partial body instead of replacing them.
        if (!n.error().Is(ErrorKind::kEof)) out.readError = n.error();
        break;
      }
      // Checked before appending, so the body never exceeds kDoHMaxBody, while one of exactly that
      // size passes.
      if (out.body.size() + *n > kDoHMaxBody) {
        out.readError = Errorf("body larger than {} bytes", kDoHMaxBody);
        break;
      }
      out.body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return out;
  };
  auto out = co_await run();
  stop.Stop();
  // The close made by stop shows up as a stream error; the context's own error is reported in its
  // place. A reply that was read to its end is kept even if the context has ended since.
  if (auto err = ctx.Err(); err && (!out || out->readError)) co_return RequestOutcome{.response = Fail(*err)};
  co_return RequestOutcome{.response = std::move(out)};
}

}  // namespace

netio::Task<Result<std::shared_ptr<quic::Connection>>> dialDoHQuic(Context ctx, const UpstreamDialerPtr& dialer,
                                                                   netio::Addr remote, const convert::URL& url,
                                                                   std::shared_ptr<const ca::TLSConfig> tls) {
  // The settings passed in are const and shared, so the name and protocol are set on a copy.
  auto cfg = std::make_shared<ca::TLSConfig>(*tls);
  cfg->ServerName = url.Hostname();
  cfg->NextProtos = {"h3"};
  co_return co_await dialQUICUpstream(ctx, dialer, std::move(remote), std::move(cfg));
}

dohHTTP3Transport::dohHTTP3Transport(convert::URL url, UpstreamDialerPtr dialer,
                                     std::shared_ptr<const ca::TLSConfig> tls, netio::Addr remote)
    : url_(std::move(url)), dialer_(std::move(dialer)), tls_(std::move(tls)), remote_(std::move(remote)) {}

dohHTTP3Transport::~dohHTTP3Transport() { Close(); }

void dohHTTP3Transport::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Moving out leaves the optional engaged with emptied pointers, hence the reset after it. A
  // repeated Close finds nothing to end.
  if (live_) CloseLiveOn(std::move(*live_));
  live_.reset();
}

netio::Task<Result<dohHTTP3Transport::Live>> dohHTTP3Transport::connection(Context ctx,
                                                                           std::shared_ptr<quic::Connection> ended) {
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(ClosedError());
    // Whether the connection is still open is not asked here: that may be read only on its strand,
    // so RequestOn does it and Get comes back with `ended` set.
    if (live_ && live_->conn != ended) co_return *live_;
  }
  // Held across the dial, which a std::mutex must not be, since the coroutine may resume on
  // another thread.
  co_await dial_mu_.Lock();
  AsyncLockGuard guard(&dial_mu_);
  {
    // Another request may have dialled meanwhile.
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(ClosedError());
    if (live_ && live_->conn != ended) co_return *live_;
  }
  auto strand = NewStrandOf(co_await asio::this_coro::executor);
  auto made = co_await asio::co_spawn(
      strand,
      [](Context ctx, UpstreamDialerPtr dialer, netio::Addr remote, convert::URL url,
         std::shared_ptr<const ca::TLSConfig> tls)
          -> netio::Task<Result<std::pair<std::shared_ptr<quic::Connection>, std::shared_ptr<quic::http3::Client>>>> {
        auto conn = co_await dialDoHQuic(ctx, dialer, remote, url, tls);
        if (!conn) co_return Fail(conn.error());
        auto client = co_await quic::http3::Client::New(*conn);
        if (!client) {
          (void)(*conn)->CloseWithError(quic::http3::error::kInternalError, "");
          co_return Fail(client.error());
        }
        co_return std::pair{*conn, *client};
      }(ctx, dialer_, remote_, url_, tls_),
      asio::use_awaitable);
  if (!made) co_return Fail(made.error());
  Live fresh{.conn = made->first, .client = made->second, .strand = strand};
  std::lock_guard lock(mu_);
  // Close may have run during the dial and could not see this connection, so it is ended here.
  if (closed_) {
    CloseLiveOn(fresh);
    co_return Fail(ClosedError());
  }
  // With dial_mu_ held, this can only be the connection passed in as `ended`.
  if (live_) CloseLiveOn(std::move(*live_));
  live_ = fresh;
  co_return fresh;
}

netio::Task<Result<dohResponse>> dohHTTP3Transport::Get(Context ctx, std::string target) {
  std::shared_ptr<quic::Connection> ended;
  for (int attempt = 0;; ++attempt) {
    auto l = co_await connection(ctx, ended);
    if (!l) co_return Fail(l.error());
    auto strand = l->strand;
    auto out = co_await asio::co_spawn(strand, RequestOn(ctx, *l, url_.host, target), asio::use_awaitable);
    // Attempt 0 may find a dead connection and go round; the result of attempt 1 is final. A
    // request that failed after it began is not repeated.
    if (!out.noConnection || attempt > 0) co_return std::move(out.response);
    ended = l->conn;
  }
}

}  // namespace zelk::dns
