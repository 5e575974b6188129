// The HTTP clients XHTTP sends its requests through, chosen by the application-protocol
// list: HTTP/2 with prior knowledge over the raw dial and the TLS wrap (the default), or
// HTTP/1.1 with one connection per request, or HTTP/3 over a QUIC connection of the caller's
// dial.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/component/httputils/httputils.h"
#include "kernel/transport/xhttp/message.h"

namespace zelk::quic {
class Connection;
}

namespace zelk::xhttp {

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends the request and returns the reply head with its body as a stream, as soon as the
  // head arrived; the request context's got-connection hooks run once a connection is had.
  // The request body keeps streaming after the return.
  virtual netio::Task<Result<Response>> RoundTrip(httputils::RequestContext rc, Request req) = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;
using TransportMaker = std::function<RoundTripperPtr()>;

using DialRawFunc = std::function<netio::Task<Result<netio::ConnPtr>>(Context ctx)>;
// isH2: the connection will carry HTTP/2.
using WrapTLSFunc = std::function<netio::Task<Result<netio::ConnPtr>>(Context ctx, netio::ConnPtr conn, bool isH2)>;
// A QUIC connection offering ALPN "h3", handshake done. Runs on the strand the connection
// is to belong to (the transport gives each connection one of its own).
using DialQUICFunc = std::function<netio::Task<Result<std::shared_ptr<quic::Connection>>>(Context ctx)>;

// Exactly "h3": HTTP/3 over quic's connections; exactly "http/1.1": HTTP/1.1; else HTTP/2, pinging
// after keepAlive without frames (0: 45 s, negative: never).
RoundTripperPtr NewTransport(DialRawFunc dial, WrapTLSFunc wrap, DialQUICFunc quic, std::vector<std::string> alpn,
                             std::chrono::seconds keepAlive);

// HTTP/2 over connections of dial then wrap(isH2 = true), one at a time, dialled again when
// it ends.
RoundTripperPtr NewH2Transport(DialRawFunc dial, WrapTLSFunc wrap, std::chrono::milliseconds pingInterval);
// HTTP/3, one connection of dial at a time, dialled again when it ended.
RoundTripperPtr NewH3Transport(DialQUICFunc dial);
// HTTP/1.1, a fresh connection for every request (dial then wrap(isH2 = false)).
RoundTripperPtr NewH1Transport(DialRawFunc dial, WrapTLSFunc wrap);

// Offers only the request operation of the wrapped transport, so closing it does nothing.
class onlyRoundTripper final : public RoundTripper {
 public:
  explicit onlyRoundTripper(RoundTripperPtr t) : t_(std::move(t)) {}
  netio::Task<Result<Response>> RoundTrip(httputils::RequestContext rc, Request req) override {
    return t_->RoundTrip(std::move(rc), std::move(req));
  }

 private:
  RoundTripperPtr t_;
};

// Reads the whole stream and closes it.
netio::Task<void> DrainAndClose(netio::ConnPtr body);

}  // namespace zelk::xhttp
