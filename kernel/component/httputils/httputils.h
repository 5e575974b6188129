// The socket addresses behind HTTP requests, and the shutdown of HTTP client transports.
// Transports that carry proxied streams inside HTTP (gRPC, XHTTP, WebSocket...) report the
// addresses of the HTTP connection as those of the stream: a server takes them from the
// request it received (SetAddrFromRequest), a client from the connection its HTTP client
// obtained for the request (NewAddrContext, through a client trace hook).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"

namespace zelk::httputils {

// A pair of connection addresses; either may be absent (an Addr without network). Written by
// an HTTP client's task and read by the stream's owner, hence the lock.
class NetAddr {
 public:
  NetAddr() = default;
  NetAddr(const NetAddr& o);
  NetAddr& operator=(const NetAddr& o);

  netio::Addr RemoteAddr() const;
  netio::Addr LocalAddr() const;
  void SetRemoteAddr(netio::Addr a);
  void SetLocalAddr(netio::Addr a);

 private:
  mutable std::mutex mu_;
  netio::Addr remote_addr_;
  netio::Addr local_addr_;
};

// What an HTTP server knows of a request besides its message: the peer's address text
// ("ip:port") and the local address of the server connection that received it, when known.
struct RequestAddrs {
  std::string RemoteAddr;
  std::optional<netio::Addr> LocalAddr;
};

// Remote address: the request's text when it parses as an IP and port (IPv4-mapped IPv6
// written as IPv4), as a TCP address. Local address: the server connection's, when recorded.
// Whatever cannot be taken is left as it was.
void SetAddrFromRequest(NetAddr& netAddr, const RequestAddrs& request);

// The connection an HTTP client obtained for a request.
struct GotConnInfo {
  netio::Addr LocalAddr;
  netio::Addr RemoteAddr;
  bool Reused = false;  // an idle connection taken from the pool
};

// Hooks an HTTP client runs for one request.
struct ClientTrace {
  // When the client has obtained the connection for the request, new or reused.
  std::function<void(const GotConnInfo&)> GotConn;
};

// A request's context: the cancellation context plus the trace hooks of the request, which
// an HTTP client runs at the matching moments (RunGotConn).
struct RequestContext {
  Context ctx;
  std::shared_ptr<const ClientTrace> trace;
};

// Adds hooks to a request context; the new hooks run before those already there.
RequestContext WithClientTrace(RequestContext parent, ClientTrace trace);
// Called by an HTTP client once it has the connection for a request made with rc.
void RunGotConn(const RequestContext& rc, const GotConnInfo& info);

// A request context whose got-connection hook stores the connection's local and remote
// addresses in netAddr (kept alive by the hook).
RequestContext NewAddrContext(std::shared_ptr<NetAddr> netAddr, const Context& ctx);
RequestContext NewAddrContext(std::shared_ptr<NetAddr> netAddr, RequestContext ctx);

// What an HTTP client transport may offer for its shutdown; CloseTransport tests for each.
class IdleConnectionsCloser {
 public:
  virtual ~IdleConnectionsCloser() = default;
  virtual void CloseIdleConnections() = 0;
};
class Http2ConnectionsCloser {
 public:
  virtual ~Http2ConnectionsCloser() = default;
  virtual void CloseHttp2Connections() = 0;
};
class TransportCloser {
 public:
  virtual ~TransportCloser() = default;
  virtual Result<void> Close() = 0;
};

// In this order, each when the transport offers it: closes its idle connections, its HTTP/2
// connections, and the transport itself (that error is dropped). A transport offering none
// (a wrapper with only the request operation) is left untouched.
template <class T>
requires std::is_polymorphic_v<T>
void CloseTransport(T& roundTripper) {
  if (auto* idle = dynamic_cast<IdleConnectionsCloser*>(&roundTripper)) idle->CloseIdleConnections();
  if (auto* h2 = dynamic_cast<Http2ConnectionsCloser*>(&roundTripper)) h2->CloseHttp2Connections();
  if (auto* closer = dynamic_cast<TransportCloser*>(&roundTripper)) (void)closer->Close();
}

template <class T>
requires std::is_polymorphic_v<T>
void CloseTransport(const std::shared_ptr<T>& roundTripper) {
  if (roundTripper) CloseTransport(*roundTripper);
}

}  // namespace zelk::httputils
