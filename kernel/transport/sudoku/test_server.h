// Test support: our own Sudoku server over the server half of this package. TCP sessions dial
// their (IP) target and relay; UDP-over-TCP sessions relay each datagram from one UDP socket;
// a connection that fails the handshake is handed, with every byte it sent, to the fallback
// address when one is set (else closed), as the inbound does.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/relay.h"
#include "kernel/common/netio/broken_pipe.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/transport/sudoku/address.h"
#include "kernel/transport/sudoku/early_handshake.h"
#include "kernel/transport/sudoku/obfs/httpmask/prebuffered.h"
#include "kernel/transport/sudoku/handshake.h"
#include "kernel/transport/sudoku/multiplex.h"

namespace zelk::sudoku::testing {

struct TestServer {
  ProtocolConfig cfg;
  std::optional<netio::Addr> fallback;
  std::shared_ptr<netio::TcpListener> listener;
  // The HTTP tunnel's triage in front of the handshake, when the configuration uses it.
  std::shared_ptr<HTTPMaskTunnelServer> tunnel;
  std::atomic<int> accepted{0}, sessions{0}, suspicious{0}, datagrams{0}, muxStreams{0}, rejected{0}, early{0};
  std::string lastError;

  static Result<netio::Addr> IPTarget(const std::string& hostPort, const char* network) {
    auto a = netio::ParseAddrPort(network, hostPort);
    if (!a) return Fail(Error("only IP targets: " + hostPort));
    return *a;
  }

  static netio::Task<void> RepliesBack(std::shared_ptr<UoTPacketConn> back, netio::PacketConnPtr out) {
    std::vector<std::byte> b(65535);
    for (;;) {
      auto r = co_await out->ReadFrom(b);
      if (!r || !co_await back->WriteTo(std::span(b).first(r->n), r->from)) break;
    }
    (void)back->Close();
  }

  netio::Task<void> ServeUoT(netio::ConnPtr c) {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::ip::udp::socket sock(ex, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto out = netio::NewUdpConn(std::move(sock));
    auto back = NewUoTPacketConn(c);
    boost::asio::co_spawn(ex, RepliesBack(back, out), boost::asio::detached);
    for (;;) {
      auto d = co_await ReadDatagram(c.get());
      if (!d) break;
      auto to = IPTarget(d->address, "udp");
      if (!to) continue;
      ++datagrams;
      (void)co_await out->WriteTo(d->payload, *to);
    }
    (void)out->Close();
  }

  // One multiplexed stream: its target dialled and relayed.
  netio::Task<void> RelayTo(netio::ConnPtr c, std::string target) {
    auto to = IPTarget(target, "tcp");
    auto t = to ? co_await netio::DialTCP(*to) : Result<netio::ConnPtr>(Fail(to.error()));
    if (!t) {
      lastError = t.error().Message();
      (void)c->Close();
      co_return;
    }
    co_await net::Relay(c, *t);
  }

  netio::Task<void> ServeMux(netio::ConnPtr c) {
    auto server = co_await AcceptMultiplexServer(c);
    if (!server) co_return;
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto a = co_await (*server)->AcceptTCP();
      if (!a) break;
      ++muxStreams;
      boost::asio::co_spawn(ex, RelayTo(a->conn, a->target), boost::asio::detached);
    }
    (*server)->Close();
  }

  // Relays conn to the fallback (its replayed bytes first); false without one.
  netio::Task<bool> ToFallback(netio::ConnPtr conn, std::span<const std::byte> first) {
    if (!fallback) co_return false;
    auto f = co_await netio::DialTCP(*fallback);
    if (!f || (!first.empty() && !co_await (*f)->Write(first))) co_return false;
    co_await net::Relay(conn, *f);
    co_return true;
  }

  netio::Task<void> ServeOne(netio::ConnPtr raw) {
    const ProtocolConfig* use = &cfg;
    std::optional<ProtocolConfig> tunnelCfg;
    if (tunnel) {
      auto w = co_await tunnel->WrapConn(raw);
      if (w.handled) {
        if (w.err) lastError = w.err->Message();
        (void)raw->Close();
        co_return;
      }
      if (auto* p = dynamic_cast<httpmask::PreBufferedConn*>(w.conn.get()); p && p->IsHTTPMaskRejected()) {
        ++rejected;
        if (!co_await ToFallback(w.conn, {})) (void)raw->Close();
        co_return;
      }
      raw = w.conn;
      if (httpmask::EarlyHandshakeUserHash(raw)) ++early;
      tunnelCfg = std::move(w.cfg);
      if (tunnelCfg) use = &*tunnelCfg;
      else use = &cfg;
    }
    auto hs = co_await ServerHandshake(raw, use);
    if (!hs) {
      lastError = hs.error().Message();
      if (hs.error().suspicious) ++suspicious;
      if (hs.error().suspicious && co_await ToFallback(raw, hs.error().consumed)) co_return;
      (void)raw->Close();
      co_return;
    }
    auto s = co_await ReadServerSession(hs->conn, &hs->meta);
    if (!s) {
      lastError = s.error().Message();
      (void)hs->conn->Close();
      co_return;
    }
    ++sessions;
    if (s->Type == SessionType::Multiplex) {
      co_await ServeMux(s->Conn);
      co_return;
    }
    if (s->Type == SessionType::UoT) {
      co_await ServeUoT(s->Conn);
      (void)s->Conn->Close();
      co_return;
    }
    co_await RelayTo(s->Conn, s->Target);
  }

  static netio::Task<void> Accept(TestServer* self, std::shared_ptr<netio::TcpListener> l) {
    for (;;) {
      auto a = co_await l->Accept();
      if (!a) co_return;
      ++self->accepted;
      boost::asio::co_spawn(a->executor, self->ServeOne(a->conn), boost::asio::detached);
    }
  }

  int Start(const boost::asio::any_io_executor& ex) {
    // The relays splice, and a peer gone mid-splice must be an error, not the end of the process.
    netio::IgnoreBrokenPipeSignal();
    if (!tunnel && !cfg.DisableHTTPMask && isHTTPMaskTunnelMode(cfg.HTTPMaskMode)) {
      tunnel = std::make_shared<HTTPMaskTunnelServer>(&cfg, fallback.has_value());
    }
    listener = *netio::ListenTCP(ex, netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), 0));
    boost::asio::co_spawn(ex, Accept(this, listener), boost::asio::detached);
    return listener->LocalAddr().port;
  }
};

// A server configuration as the inbound builds it from a key and table options.
inline ProtocolConfig ServerConfig(std::string key, std::string tableType = "prefer_entropy",
                                   std::vector<std::string> patterns = {}) {
  ProtocolConfig c = DefaultConfig();
  c.Key = key;
  auto tables = NewServerTablesWithCustomPatterns(ServerAEADSeed(key), tableType, "", patterns);
  if (tables->size() == 1) {
    c.Table = tables->front();
  } else {
    c.Tables = *tables;
  }
  return c;
}

}  // namespace zelk::sudoku::testing
