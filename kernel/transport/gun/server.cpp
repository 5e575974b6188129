/*
 * Turns matching HTTP/2 requests into gun connections for an inbound's handler. A matching request
 * is answered first, then its stream is wrapped in a Conn, a deadline layer and H2ConnWrapper, and
 * the handler runs on that inside Serve. The request lasts as long as the handler; when it
 * returns, the wrapper is shut for writing.
 */
#include "kernel/transport/gun/server.h"

#include <mutex>

#include "kernel/common/net/conn.h"
#include "kernel/common/net/wrapped.h"
#include "kernel/component/httputils/httputils.h"
#include "kernel/transport/gun/conn.h"

namespace zelk::gun {
namespace {

// What the inbound's handler gets: after the handler returned, writes fail without touching
// the response.
class H2ConnWrapper final : public net::WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  // Reads are passed on without looking at closed_; only the two write paths check it.
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    if (Closed()) co_return Fail(ErrNetClosing());
    co_return co_await conn_->Write(p);
  }
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    if (Closed()) co_return Fail(ErrNetClosing());
    co_return co_await conn_->WriteBuffer(std::move(b));
  }
  void CloseWrapper() {
    std::lock_guard lock(access_);
    closed_ = true;
  }

 private:
  bool Closed() {
    std::lock_guard lock(access_);
    return closed_;
  }
  // Guards closed_, which Serve sets while a task that kept the connection may be checking it.
  std::mutex access_;
  bool closed_ = false;
};

class ServerHandler final : public transport::http::H2Handler {
 public:
  // A null next is replaced by the not-found handler, so Serve can call next_ without a check.
  ServerHandler(std::string service_name, transport::http::ConnHandler handler, transport::http::H2HandlerPtr next)
      : path_(ServicePath(service_name)),
        handler_(std::move(handler)),
        next_(next ? std::move(next) : transport::http::NotFoundHandler()) {}

  netio::Task<void> Serve(transport::http::H2Request req) override {
    // The path must match exactly, so "/svc/Tun/" goes to next_, but the content type only by
    // prefix, so "application/grpc+proto" is served.
    if (req.Field(":path") != path_ || req.Field(":method") != "POST" ||
        !req.Field("content-type").starts_with("application/grpc")) {
      co_await next_->Serve(std::move(req));
      co_return;
    }
    // The head goes out before the handler runs, because the client's reads wait for it. If it
    // cannot be sent, the handler is not called.
    if (!req.stream->Respond(200, {{"content-type", "application/grpc"}, {"te", "trailers"}})) co_return;
    httputils::NetAddr addrs;
    httputils::SetAddrFromRequest(
        addrs, {.RemoteAddr = req.stream->RemoteAddr().String(), .LocalAddr = req.stream->LocalAddr()});
    auto conn = std::make_shared<Conn>(req.stream);
    conn->SetAddrs(addrs.LocalAddr(), addrs.RemoteAddr());
    auto wrapper = std::make_shared<H2ConnWrapper>(net::NewDeadlineConn(conn));
    co_await handler_(wrapper);
    // The handler may have kept the pointer, so the object can outlive this request; from here its
    // writes fail with ErrNetClosing.
    wrapper->CloseWrapper();
  }

 private:
  const std::string path_;
  const transport::http::ConnHandler handler_;
  const transport::http::H2HandlerPtr next_;
};

}  // namespace

transport::http::H2HandlerPtr NewServerHandler(std::string service_name, transport::http::ConnHandler handler,
                                               transport::http::H2HandlerPtr next) {
  return std::make_shared<ServerHandler>(std::move(service_name), std::move(handler), std::move(next));
}

}  // namespace zelk::gun
