/*
 * Builds a client around one shared HTTP round tripper and opens streams on it. NewClient checks
 * the URL before it creates the round tripper; Dial then makes a session over it and runs an mKCP
 * dial over that session. The client's own context ties the sessions together, so cancelling it in
 * Close reaches them all.
 */
#include "kernel/transport/mekya/client.h"

#include <boost/asio/this_coro.hpp>

#include "kernel/common/runtime/runtime.h"
#include "kernel/transport/mekya/url.h"
#include "kernel/transport/mkcp/dial.h"

namespace zelk::mekya {

Result<void> clientConn::Close() {
  if (!closed_.exchange(true)) (void)raw_->Close();
  return conn_->Close();
}

// Until the session has recorded addresses, the mKCP connection's are given instead.
netio::Addr clientConn::LocalAddr() const { return raw_->AddrRecorded() ? raw_->LocalAddr() : conn_->LocalAddr(); }

netio::Addr clientConn::RemoteAddr() const { return raw_->AddrRecorded() ? raw_->RemoteAddr() : conn_->RemoteAddr(); }

Result<std::unique_ptr<Client>> NewClient(const Context& ctx, DialFunc dial, Config cfg) {
  std::unique_ptr<Client> c(new Client());
  std::tie(c->ctx_, c->cancel_) = WithCancel(ctx);
  auto url = normalizeURL(cfg.URL);
  if (!url) {
    c->cancel_();
    return Fail(std::move(url.error()));
  }
  auto parts = SplitURL(*url);
  if (!parts) {
    c->cancel_();
    return Fail(std::move(parts.error()));
  }
  c->url_ = std::move(*url);
  c->parts_ = std::move(*parts);
  c->rt_ = newRoundTripper(std::move(dial), cfg.H2PoolSize);
  // Moved last, because the lines above still read the URL and pool size from cfg.
  c->cfg_ = std::move(cfg);
  return c;
}

Client::~Client() { (void)Close(); }

netio::Task<Result<netio::ConnPtr>> Client::Dial(Context ctx) {
  if (auto e = ctx_.Err()) co_return Fail(*e);
  if (auto e = ctx.Err()) co_return Fail(*e);
  auto ex = co_await boost::asio::this_coro::executor;
  // The session is bound to the client's context, not the caller's: ctx goes only to the mKCP
  // dial.
  auto session = requestClientSession::New(ctx_, rt_, parts_, cfg_, NewStrandOf(ex));
  auto conn = co_await mkcp::Dial(std::move(ctx), session, cfg_.KCP);
  if (!conn) {
    (void)session->Close();
    co_return Fail(std::move(conn.error()));
  }
  co_return std::make_shared<clientConn>(std::move(*conn), std::move(session));
}

Result<void> Client::Close() {
  if (closed_.exchange(true)) return {};
  cancel_();
  // Still null when NewClient rejects a URL and the half-built client is destroyed.
  if (rt_) httputils::CloseTransport(rt_);
  return {};
}

}  // namespace zelk::mekya
