/*
 * Serves the requests of an HTTP/2 connection through a chain of handlers. ServeHTTP2 takes
 * requests off the session in a loop and spawns ServeOne for each, which runs the handler and then
 * closes the stream. A StreamHandler answers a matching request with 200 and gives its stream to
 * the ConnHandler; others go down the chain.
 */
#include "kernel/transport/http/h2_server.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/runtime/runtime.h"

namespace zelk::transport::http {
namespace {

class NotFound final : public H2Handler {
 public:
  netio::Task<void> Serve(H2Request req) override {
    (void)req.stream->Respond(404, {{"content-type", "text/plain; charset=utf-8"}});
    co_return;
  }
};

class StreamHandler final : public H2Handler {
 public:
  // A null next is replaced here, so Serve can call next_ without a check.
  StreamHandler(H2ServerConfig cfg, ConnHandler handler, H2HandlerPtr next)
      : cfg_(std::move(cfg)), handler_(std::move(handler)), next_(next ? std::move(next) : NotFoundHandler()) {}

  netio::Task<void> Serve(H2Request req) override {
    bool host_ok = cfg_.Hosts.empty() ||
                   std::find(cfg_.Hosts.begin(), cfg_.Hosts.end(), req.Field(":authority")) != cfg_.Hosts.end();
    // Both comparisons are exact: with a Path of "/p", a request for "/p?x=1" or "/p/" goes to
    // next_.
    auto path = cfg_.Path.empty() ? std::string("/") : cfg_.Path;
    if (!host_ok || req.Field(":path") != path) {
      co_await next_->Serve(std::move(req));
      co_return;
    }
    // When the answer cannot be sent, the connection handler is not started.
    if (!req.stream->Respond(200, {{"cache-control", "no-store"}})) co_return;
    co_await handler_(req.stream);
  }

 private:
  const H2ServerConfig cfg_;
  const ConnHandler handler_;
  const H2HandlerPtr next_;
};

netio::Task<void> ServeOne(H2HandlerPtr handler, H2Request req) {
  // Keeps a reference of its own, since req is moved into the handler and the stream is still to
  // be closed afterwards.
  auto stream = req.stream;
  co_await handler->Serve(std::move(req));
  (void)stream->Close();
}

}  // namespace

const std::string& H2Request::Field(std::string_view name) const {
  // Static, so that the reference returned for an absent field stays valid after the call.
  static const std::string kEmpty;
  auto* v = mux::FindHeader(headers, name);
  return v ? *v : kEmpty;
}

H2HandlerPtr NotFoundHandler() { return std::make_shared<NotFound>(); }

H2HandlerPtr NewH2StreamHandler(H2ServerConfig cfg, ConnHandler handler, H2HandlerPtr next) {
  return std::make_shared<StreamHandler>(std::move(cfg), std::move(handler), std::move(next));
}

netio::Task<Result<void>> ServeHTTP2(netio::ConnPtr conn, H2HandlerPtr handler) {
  mux::H2Options options;
  options.auto_respond = false;
  options.require_ok = false;
  options.label = "http2";
  auto executor = co_await boost::asio::this_coro::executor;
  auto session = mux::StartHttp2(conn, mux::Role::kServer, std::move(options), executor);
  if (!session) co_return Fail(session.error());
  for (;;) {
    auto stream = co_await (*session)->AcceptRequest();
    if (!stream) {
      (*session)->Close();
      auto err = (*session)->Err();
      // The peer's end of the connection, or a local close, is the normal way out and counts as
      // success.
      if (err && (err->Is(ErrorKind::kEof) || err->Is(ErrorKind::kClosed))) co_return Result<void>{};
      co_return Fail(err ? *err : stream.error());
    }
    auto head = co_await (*stream)->Head();
    // A request whose head fails is dropped alone; the loop goes on with the others.
    if (!head) continue;
    H2Request req{std::move(*stream), std::move(*head)};
    boost::asio::co_spawn(NewStrandOf(executor), ServeOne(handler, std::move(req)), boost::asio::detached);
  }
}

}  // namespace zelk::transport::http
