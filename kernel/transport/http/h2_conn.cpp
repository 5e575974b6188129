/*
 * Carries a byte stream in the bodies of one HTTP/2 request and its response. StreamH2Conn starts
 * a client session on a connection and wraps both in an H2Conn; the first read or write goes
 * through Establish, which sends the request and waits for the response head. After that
 * established_ lets calls go to stream_ directly, without the lock.
 */
#include "kernel/transport/http/h2_conn.h"

#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/context.h"
#include "kernel/transport/http/pick.h"

namespace zelk::transport::http {

H2Conn::H2Conn(netio::ConnPtr conn, std::shared_ptr<mux::H2Session> session, H2Config cfg)
    : WrappedConn(std::move(conn)), session_(std::move(session)), cfg_(std::move(cfg)) {}

H2Conn::~H2Conn() { session_->Close(); }

// A reader and a writer may both arrive first: whichever takes the lock sends the request, the
// other finds stream_ set and waits for the head of the same stream. The status in the head is not
// looked at, so a 404 also counts as established.
netio::Task<Result<mux::H2Stream*>> H2Conn::Establish() {
  mux::H2StreamPtr stream;
  {
    std::lock_guard lock(mu_);
    if (!stream_) {
      if (cfg_.Hosts.empty()) co_return Fail(Error("hosts is empty"));
      auto& host = PickOne(cfg_.Hosts);
      auto s = session_->Request({{":method", "PUT"},
                                  {":scheme", "https"},
                                  {":authority", host},
                                  {":path", cfg_.Path.empty() ? "/" : cfg_.Path},
                                  {"accept-encoding", "identity"}});
      // stream_ stays empty on this path, so the next read or write tries a new request.
      if (!s) co_return Fail(s.error());
      stream_ = std::move(*s);
    }
    // Copied so that the wait below runs without mu_; a lock_guard held across co_await could be
    // released on another thread.
    stream = stream_;
  }
  auto head = co_await stream->Head();
  if (!head) co_return Fail(head.error());
  // Set after stream_ has its final value, because callers that see true use stream_ without mu_.
  established_.store(true);
  co_return stream.get();
}

netio::Task<Result<size_t>> H2Conn::Read(std::span<std::byte> p) {
  if (established_.load()) co_return co_await stream_->Read(p);
  auto s = co_await Establish();
  if (!s) co_return Fail(s.error());
  co_return co_await (*s)->Read(p);
}

netio::Task<Result<size_t>> H2Conn::Write(std::span<const std::byte> p) {
  if (established_.load()) co_return co_await stream_->Write(p);
  auto s = co_await Establish();
  if (!s) co_return Fail(s.error());
  co_return co_await (*s)->Write(p);
}

netio::Task<Result<void>> H2Conn::WriteBuffer(buf::Buffer b) {
  if (established_.load()) co_return co_await stream_->WriteBuffer(std::move(b));
  auto s = co_await Establish();
  if (!s) co_return Fail(s.error());
  co_return co_await (*s)->WriteBuffer(std::move(b));
}

Result<void> H2Conn::CloseWrite() {
  mux::H2StreamPtr stream;
  {
    std::lock_guard lock(mu_);
    stream = stream_;
  }
  return stream ? stream->CloseWrite() : Result<void>{};
}

Result<void> H2Conn::Close() {
  auto r = CloseWrite();
  session_->Close();
  (void)conn_->Close();
  return r;
}

netio::Task<Result<netio::ConnPtr>> StreamH2Conn(Context ctx, netio::ConnPtr conn, H2Config cfg) {
  std::optional<net::ContextConnDone> done;
  if (ctx.CanEnd()) done = net::SetupContextForConn(ctx, conn);
  mux::H2Options options;
  options.auto_respond = false;
  options.require_ok = false;
  options.label = "http2";
  auto executor = co_await boost::asio::this_coro::executor;
  Result<netio::ConnPtr> out;
  auto session = mux::StartHttp2(conn, mux::Role::kClient, std::move(options), executor);
  if (session)
    out = netio::ConnPtr(std::make_shared<H2Conn>(conn, std::move(*session), std::move(cfg)));
  else
    out = Fail(session.error());
  // Awaited before returning, since it takes out by pointer: when the context ended first, its
  // error replaces the result.
  if (done) co_await (*done)(&out);
  co_return out;
}

}  // namespace zelk::transport::http
