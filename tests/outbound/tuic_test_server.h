// Test support: our TUIC server (version 5 with one user, version 4 with one token) on a thread of its own, whose
// relays dial their (IP) target and whose UDP packets are sent on and answered, one socket each.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/relay.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/own_server_thread.h"
#include "kernel/common/utils/uuid.h"
#include "kernel/component/ca/verify.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/socks5/addr.h"
#include "kernel/transport/tuic/server.h"
#include "kernel/transport/tuic/v4/command.h"

namespace zelk::testing {

namespace tuic_e2e {
namespace asio = boost::asio;
inline constexpr const char* kUuid = "5b2f0c1e-7a3d-4e8b-9c6f-1d2e3f4a5b6c";
inline constexpr const char* kPassword = "e2e-tuic-password";
inline constexpr const char* kToken = "e2e-tuic-token";

inline std::optional<netio::Addr> IpTarget(const socks5::Addr& target, const char* network) {
  auto hp = netio::SplitHostPort(socks5::String(target));
  if (!hp) return std::nullopt;
  auto ip = netio::ParseIP(hp->first);
  if (!ip) return std::nullopt;
  return netio::Addr::FromIP(network, *ip, static_cast<uint16_t>(std::stoi(hp->second)));
}

inline netio::Task<void> RelayTo(netio::ConnPtr c, netio::Addr to) {
  auto out = co_await netio::DialTCP(to);
  if (!out) {
    (void)c->Close();
    co_return;
  }
  co_await net::Relay(std::move(c), std::move(*out));
}

// One question, one answer: a socket of its own per packet, closed after three seconds.
inline netio::Task<void> Exchange(api::UDPPacketPtr p, netio::Addr to) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = netio::NewUdpConn(asio::ip::udp::socket(ex, {asio::ip::make_address("127.0.0.1"), 0}));
  std::vector<std::byte> question(p->Data().begin(), p->Data().end());
  p->Drop();
  if (!co_await sock->WriteTo(question, to)) co_return;
  (void)sock->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(3));
  std::vector<std::byte> b(4096);
  auto r = co_await sock->ReadFrom(b);
  if (r) (void)co_await p->WriteBack(std::span(b).first(r->n), to);
  (void)sock->Close();
}

// Our TUIC server with one user on a thread of its own; relays dial their (IP) target.
struct TuicServer {
  tls::testing::TestPki pki;
  std::mutex mu_;  // before the thread whose handlers take it
  std::set<std::string> clients_;
  OwnServerThread t;
  std::shared_ptr<tuic::Server> server;
  std::atomic<int> relays{0}, packets{0};
  int port = 0;

  // The QUIC connections relays came over, by the client's address.
  size_t ClientsSeen() {
    std::lock_guard lock(mu_);
    return clients_.size();
  }

  // Listens on UDP of `address`, on `udpPort` (0: a free port); sends with the named congestion
  // controller (empty: the QUIC default); receives within the given stream and connection
  // windows (0: the QUIC defaults).
  explicit TuicServer(std::string address = "127.0.0.1", uint16_t udpPort = 0, std::string congestion = "",
                      uint64_t stream_window = 0, uint64_t connection_window = 0) {
    tuic::ServerOption o;
    o.CongestionController = std::move(congestion);
    if (stream_window) o.QuicConfig.stream_window = stream_window;
    if (connection_window) o.QuicConfig.connection_window = connection_window;
    auto tls = std::make_shared<tls::ServerConfig>();
    tls->certificate = pki.Certificate(pki.Leaf("P-256"));
    tls->alpn = {"h3"};
    o.TlsConfig = tls;
    o.QuicConfig.max_datagram_frame_size = 1400;
    auto uuid = utils::UUID::FromString(kUuid);
    std::array<std::byte, 16> user{};
    for (size_t i = 0; i < 16; ++i) user[i] = std::byte(uuid->Bytes()[i]);
    o.Users[user] = kPassword;
    o.Tokens = {tuic::v4::GenTKN(kToken)};
    auto ex = t.io.get_executor();
    o.HandleTcpFn = [this, ex](netio::ConnPtr c, socks5::Addr target, tuic::types::Additions) -> Result<void> {
      auto to = IpTarget(target, "tcp");
      if (!to) return Fail(Error("only IP targets"));
      {
        std::lock_guard lock(mu_);
        clients_.insert(c->RemoteAddr().String());
      }
      ++relays;
      asio::co_spawn(asio::make_strand(ex), RelayTo(std::move(c), *to), asio::detached);
      return {};
    };
    o.HandleUdpFn = [this, ex](socks5::Addr target, api::UDPPacketPtr p, tuic::types::Additions) -> Result<void> {
      auto to = IpTarget(target, "udp");
      if (!to) return Fail(Error("only IP targets"));
      ++packets;
      asio::co_spawn(asio::make_strand(ex), Exchange(std::move(p), *to), asio::detached);
      return {};
    };
    std::promise<int> up;
    auto started = up.get_future();
    // The socket is made on this thread, in its network namespace.
    auto strand = asio::make_strand(t.io);
    asio::ip::udp::socket sock(strand, {asio::ip::make_address(address), udpPort});
    asio::co_spawn(
        strand,
        [](TuicServer* self, tuic::ServerOption o, std::promise<int>* up,
           asio::ip::udp::socket sock) -> netio::Task<void> {
          auto pc = netio::NewUdpConn(std::move(sock));
          auto s = co_await tuic::Server::New(std::move(o), pc);
          if (!s) {
            up->set_value(0);
            co_return;
          }
          self->server = *s;
          up->set_value(self->server->Addr().port);
          (void)co_await self->server->Serve();
        }(this, std::move(o), &up, std::move(sock)),
        asio::detached);
    port = started.get();
  }
  ~TuicServer() {
    t.On([this] {
      if (server) (void)server->Close();
      return true;
    });
  }
  std::string Pin() { return ca::CalculateFingerprint(pki.Leaf("P-256").DER()); }
  std::string Entry(const std::string& extra) {
    return "{name: tu, type: tuic, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + kUuid +
           ", sni: example.test, fingerprint: " + Pin() + extra + "}";
  }
};

}  // namespace tuic_e2e

using tuic_e2e::TuicServer;

}  // namespace zelk::testing
