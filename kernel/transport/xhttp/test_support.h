// Test support: our XHTTP server on a loopback listener (optionally behind TLS offering h2
// and http/1.1), and client transports that dial it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/vmess/tls.h"
#include "kernel/transport/xhttp/client.h"
#include "kernel/transport/xhttp/server_conn.h"

namespace zelk::xhttp::testing {

// Handle to a running test server. Copies share the listener, the handler and the counter, so the
// accept loop started by StartServer counts into the same object the test reads.
struct LoopbackServer {
  std::shared_ptr<netio::TcpListener> listener;
  std::shared_ptr<ServerHandler> handler;
  // Raised for each accepted TCP connection before any TLS handshake, so a connection whose
  // handshake fails still counts. It is shared because the accept loop outlives the coroutine that
  // created it.
  std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
  netio::Addr Addr() const { return listener->LocalAddr(); }
  void Close() {
    (void)listener->Close();
    handler->Close();
  }
};

// TLS server settings for example.test offering h2 and http/1.1.
inline std::shared_ptr<tls::ServerConfig> ServerTLS(tls::testing::TestPki& pki) {
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->certificate = pki.Certificate(pki.Leaf("P-256"));
  cfg->alpn = {"h2", "http/1.1"};
  return cfg;
}

inline netio::Task<LoopbackServer> StartServer(std::shared_ptr<ServerHandler> handler,
                                               std::shared_ptr<const tls::ServerConfig> tlsConfig = nullptr) {
  auto ex = co_await boost::asio::this_coro::executor;
  LoopbackServer s;
  s.handler = handler;
  // Port 0 lets the system pick a free port, so parallel tests don't collide; Addr() tells which
  // one it was.
  s.listener = *netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
  boost::asio::co_spawn(
      ex,
      [ln = s.listener, handler, tlsConfig, accepted = s.accepted]() -> netio::Task<void> {
        for (;;) {
          // The first failed accept ends the loop for good.
          auto c = co_await ln->Accept();
          if (!c) co_return;
          ++*accepted;
          // Each connection gets a coroutine on its own executor, so a slow handshake or a long
          // session doesn't hold up the next accept.
          boost::asio::co_spawn(
              c->executor,
              [conn = c->conn, handler, tlsConfig]() -> netio::Task<void> {
                netio::ConnPtr served = conn;
                if (tlsConfig) {
                  auto secured = co_await tls::Server(conn, tlsConfig);
                  if (!secured) {
                    (void)conn->Close();
                    co_return;
                  }
                  served = *secured;
                }
                co_await ServeConn(served, handler);
              },
              boost::asio::detached);
        }
      },
      boost::asio::detached);
  co_return s;
}

// The address is captured by value, so the returned function may outlive the caller's variable.
inline DialRawFunc DialTo(netio::Addr addr) {
  return [addr](Context) -> netio::Task<Result<netio::ConnPtr>> { return netio::DialTCP(addr); };
}

// The TLS layer of the client (ALPN "h2" for HTTP/2, else http/1.1), or none.
inline WrapTLSFunc WrapWith(bool useTLS) {
  return [useTLS](Context ctx, netio::ConnPtr conn, bool isH2) -> netio::Task<Result<netio::ConnPtr>> {
    if (!useTLS) co_return conn;
    vmess::TLSConfig cfg;
    cfg.Host = "example.test";
    cfg.SkipCertVerify = true;
    cfg.NextProtos = {isH2 ? "h2" : "http/1.1"};
    co_return co_await vmess::StreamTLSConn(std::move(ctx), std::move(conn), std::move(cfg));
  };
}

// Counts transports built in made, where LoopbackServer::accepted counts connections taken;
// comparing the two shows how far connections are reused. The single alpn entry picks the client
// in NewTransport, and since no QUIC dial is given it has to be a protocol over TCP. The
// keep-alive of 0 selects the default ping interval.
inline TransportMaker MakerFor(netio::Addr addr, bool useTLS, std::string alpn,
                               std::shared_ptr<std::atomic<int>> made = nullptr) {
  return [=] {
    if (made) ++*made;
    return NewTransport(DialTo(addr), WrapWith(useTLS), nullptr, {alpn}, std::chrono::seconds(0));
  };
}

}  // namespace zelk::xhttp::testing
