// Test support: our mekya server on a loopback listener (in clear, or behind TLS with a chosen
// protocol list) echoing every stream, and dial functions of a client that count their dials.
#pragma once

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/listener.h"
#include "kernel/common/testing/echo.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/mekya/client.h"
#include "kernel/transport/mekya/listener.h"
#include "kernel/transport/vmess/tls.h"

namespace zelk::mekya::testing {

inline std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

inline std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed) % 251);
  return s;
}

inline tls::testing::TestPki& Pki() {
  static tls::testing::TestPki pki;
  return pki;
}

// The TLS handshake of the outer listener, offering alpn (empty: no TLS).
inline net::HandshakeFunc ServerTLS(std::vector<std::string> alpn) {
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->certificate = Pki().Certificate(Pki().Leaf("P-256"));
  cfg->alpn = std::move(alpn);
  return [cfg](Context, netio::ConnPtr raw) -> netio::Task<Result<netio::ConnPtr>> {
    auto c = co_await tls::Server(raw, cfg);
    if (!c) co_return Fail(std::move(c.error()));
    co_return netio::ConnPtr(std::move(*c));
  };
}

inline netio::Task<void> EchoEach(std::shared_ptr<Listener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    boost::asio::co_spawn(c->executor, zelk::testing::Echo(std::move(c->conn)), boost::asio::detached);
  }
}

struct LoopbackServer {
  std::shared_ptr<netio::TcpListener> tcp;
  std::shared_ptr<Listener> listener;
  netio::Addr Addr() const { return tcp->LocalAddr(); }
  void Close() const { (void)listener->Close(); }
};

// serverALPN empty: HTTP in clear. echo: every accepted stream echoes.
inline netio::Task<Result<LoopbackServer>> StartServer(Config cfg, std::vector<std::string> serverALPN = {},
                                                       bool echo = true) {
  auto ex = co_await boost::asio::this_coro::executor;
  LoopbackServer s;
  s.tcp = *netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
  std::shared_ptr<netio::TcpListener> outer = s.tcp;
  if (!serverALPN.empty()) outer = net::NewHandleContextListener(Context(), s.tcp, ServerTLS(std::move(serverALPN)));
  auto l = co_await Listen(Context(), outer, std::move(cfg));
  if (!l) co_return Fail(std::move(l.error()));
  s.listener = *l;
  if (echo) boost::asio::co_spawn(ex, EchoEach(s.listener), boost::asio::detached);
  co_return s;
}

// TCP to addr, then TLS offering clientALPN (empty: no TLS); counts the dials.
inline DialFunc DialTo(netio::Addr addr, std::vector<std::string> clientALPN,
                       std::shared_ptr<std::atomic<int>> dials = nullptr) {
  return [=](Context ctx) -> netio::Task<Result<netio::ConnPtr>> {
    if (dials) ++*dials;
    auto raw = co_await netio::DialTCP(addr);
    if (!raw || clientALPN.empty()) co_return raw;
    vmess::TLSConfig cfg;
    cfg.Host = "example.test";
    cfg.SkipCertVerify = true;
    cfg.NextProtos = clientALPN;
    auto secured = co_await vmess::StreamTLSConn(std::move(ctx), *raw, std::move(cfg));
    if (!secured) (void)(*raw)->Close();
    co_return secured;
  };
}

// Closes a dialled stream and ends its mKCP connection at once, which otherwise runs out its
// closing time-outs (the session under it is gone).
inline void CloseNow(const netio::ConnPtr& c) {
  (void)c->Close();
  if (auto k = std::dynamic_pointer_cast<mkcp::Conn>(c->Upstream())) k->Terminate();
}

inline Config FastConfig() {
  Config cfg;
  cfg.KCP.TTI = 10;
  cfg.MaxWriteDelay = 5;
  cfg.PollingIntervalInitial = 50;
  cfg.MaxRequestSize = 64 * 1024;
  cfg.MaxWriteSize = 256 * 1024;
  cfg.MaxWriteDurationMs = 1000;
  cfg.MaxSimultaneousWriteConnection = 4;
  cfg.PacketWritingBuffer = 512;
  return cfg;
}

}  // namespace zelk::mekya::testing
