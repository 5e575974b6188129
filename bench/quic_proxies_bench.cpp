// Our QUIC proxy outbounds, Hysteria 2 and TUIC (version 5), each beside our VLESS outbound over
// TLS, each client a process in front of its own server (see client_compare.h for what is
// measured; here "peer" is our VLESS client):
//   ours:  driver -> our relay process (Hysteria 2 or TUIC outbound, QUIC) -> our server -> target
//   VLESS: driver -> our relay process (VLESS outbound, TLS over TCP) -> v2ray VLESS server -> target
// The Hysteria 2 and TUIC servers are this program again (--hysteria2-server / --tuic-server
// ADDRESS PORT), with the receive windows the public clients ask for and room for the 1,000
// streams of the memory row. Server CPU counts every server; only the one in use spends any.
//
// With --against-hysteria2 the reference is our Hysteria 2 outbound instead, and the measured
// clients are our Hysteria (version 1, against this program run with --hysteria-server), TUIC,
// ShadowQUIC (--shadowquic-server) and TrustTunnel (--trusttunnel-server: HTTP/2 over TLS, and
// HTTP/3 on the same port number) outbounds.
//
// With --faketcp the run takes a network namespace of its own (root: raw sockets and the
// firewall rules stay out of the host's), and our Hysteria (version 1) outbound over fake TCP
// (against this program run with --hysteria-faketcp-server) is measured against the same
// outbound over UDP.
//
// On loopback by default. With --lossy-path the whole run takes a network namespace of its
// own, and the servers and the target a second one behind the path of
// kernel/transport/quic/impaired_path.h: 25 ms each way (50 ms round trip) and 1% of the
// datagrams and TCP segments dropped each way, between the relays and the servers only; there
// Hysteria 2 is measured under Brutal too.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/client_compare.h"
#include "kernel/adapter/outbound/vless/test_support.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/transport/hysteria/core/test_server.h"
#include "kernel/transport/hysteria2/test_server.h"
#include "kernel/transport/quic/impaired_path.h"
#include "kernel/transport/shadowquic/server.h"
#include "kernel/transport/trusttunnel/server.h"
#include "tests/outbound/tuic_test_server.h"

namespace {

namespace asio = boost::asio;
namespace vt = zelk::outbound::vless::testsupport;
namespace qt = zelk::quic::testing;

constexpr const char* kPassword = "bench password";
// The servers' receive windows, per stream and per connection.
constexpr uint64_t kServerStreamWindow = 8 << 20;
constexpr uint64_t kServerConnectionWindow = 20 << 20;

// A TCP listener on 127.0.0.1:port beside the UDP server, so the parent can wait for the
// server as for any TCP server.
void AnnounceReady(asio::io_context& io, std::optional<asio::ip::tcp::acceptor>& ready, int port) {
  ready.emplace(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(port)));
}

// One of our servers of the Hysteria family (Hysteria 2, or version 1 with its own ALPN),
// serving until killed.
// A fake-TCP server is its own readiness signal: its TCP listener is on the port.
template <class Server, class Config>
int RunHysteriaFamilyServer(Config config, const char* name, const std::string& address, int port,
                            bool announce = true) {
  config.quic.stream_window = kServerStreamWindow;
  config.quic.connection_window = kServerConnectionWindow;
  config.quic.max_incoming_bidi_streams = 2048;
  asio::io_context io;
  asio::ip::udp::socket udp(io, {asio::ip::make_address(address), uint16_t(port)});
  std::optional<asio::ip::tcp::acceptor> ready;
  std::shared_ptr<Server> server;
  bool failed = false;
  asio::co_spawn(
      io,
      [&]() -> zelk::netio::Task<void> {
        auto s = co_await Server::Listen({zelk::netio::NewUdpConn(std::move(udp))}, config);
        if (!s) {
          std::fprintf(stderr, "%s server: %s\n", name, s.error().Message().c_str());
          failed = true;
          io.stop();
          co_return;
        }
        server = *s;
        if (announce) AnnounceReady(io, ready, port);
      },
      asio::detached);
  io.run();
  return failed ? 1 : 0;
}

int RunHysteria2Server(const std::string& address, int port) {
  zelk::tls::testing::TestPki pki;
  return RunHysteriaFamilyServer<zelk::hysteria2::Server>(zelk::hysteria2::testing::TestServerConfig(pki, kPassword),
                                                          "hysteria2", address, port);
}

int RunHysteriaServer(const std::string& address, int port) {
  zelk::tls::testing::TestPki pki;
  return RunHysteriaFamilyServer<zelk::hysteria::Server>(zelk::hysteria::testing::TestServerConfig(pki, kPassword),
                                                         "hysteria", address, port);
}

int RunHysteriaFakeTcpServer(const std::string& address, int port) {
  zelk::tls::testing::TestPki pki;
  auto config = zelk::hysteria::testing::TestServerConfig(pki, kPassword);
  config.faketcp = true;
  return RunHysteriaFamilyServer<zelk::hysteria::Server>(config, "hysteria fake TCP", address, port, false);
}

// Our TUIC server of the tests (relays to the IP targets), on a thread of its own; it sends
// with BBR, as the Hysteria 2 server does towards clients without a rate, and receives within
// the Hysteria 2 server's windows, so that uploads of both meet the same limits.
int RunTuicServer(const std::string& address, int port) {
  zelk::testing::TuicServer server(address, uint16_t(port), "bbr", kServerStreamWindow, kServerConnectionWindow);
  if (server.port == 0) {
    std::fprintf(stderr, "tuic server did not start\n");
    return 1;
  }
  asio::io_context io;
  std::optional<asio::ip::tcp::acceptor> ready;
  AnnounceReady(io, ready, port);
  for (;;) ::pause();
}

// Our ShadowQUIC server: streams relayed to their (IP) targets, JLS with the bench's user.
int RunShadowQuicServer(const std::string& address, int port) {
  zelk::tls::testing::TestPki pki;
  zelk::shadowquic::ServerOption o;
  auto tls = std::make_shared<zelk::tls::ServerConfig>();
  tls->certificate = pki.Certificate(pki.Leaf("P-256"));
  tls->alpn = {"h3"};
  o.TLSConfig = tls;
  o.Users = {{"bench", kPassword}};
  o.QUICConfig.stream_window = 8 << 20;
  o.QUICConfig.connection_window = 20 << 20;
  o.QUICConfig.max_incoming_bidi_streams = 2048;
  o.QUICConfig.max_datagram_frame_size = 1400;
  o.CongestionController = "bbr";
  asio::io_context io;
  o.HandleTcpFn = [ex = io.get_executor()](zelk::netio::ConnPtr c, zelk::socks5::Addr target,
                                           zelk::shadowquic::Additions) -> zelk::Result<void> {
    auto to = zelk::testing::tuic_e2e::IpTarget(target, "tcp");
    if (!to) return zelk::Fail(zelk::Error("not an IP target"));
    asio::co_spawn(asio::make_strand(ex), zelk::testing::tuic_e2e::RelayTo(std::move(c), *to), asio::detached);
    return {};
  };
  asio::ip::udp::socket udp(io, {asio::ip::make_address(address), uint16_t(port)});
  std::optional<asio::ip::tcp::acceptor> ready;
  std::shared_ptr<zelk::shadowquic::Server> server;
  asio::co_spawn(
      asio::make_strand(io),
      [&]() -> zelk::netio::Task<void> {
        auto s = co_await zelk::shadowquic::Server::New(o, zelk::netio::NewUdpConn(std::move(udp)));
        if (!s) {
          std::fprintf(stderr, "shadowquic server: %s\n", s.error().Message().c_str());
          io.stop();
          co_return;
        }
        server = *s;
        AnnounceReady(io, ready, port);
        (void)co_await server->Serve();
      },
      asio::detached);
  io.run();
  return server ? 0 : 1;
}

// Our TrustTunnel server on TCP and UDP: streams relayed to their (IP) targets.
class RelayHandler final : public zelk::trusttunnel::Handler {
 public:
  zelk::netio::Task<void> NewConnection(zelk::netio::ConnPtr c, zelk::netio::Addr, zelk::netio::Addr destination,
                                        std::string) override {
    co_await zelk::testing::tuic_e2e::RelayTo(std::move(c), std::move(destination));
  }
  zelk::netio::Task<void> NewPacketConnection(zelk::netio::PacketConnPtr, zelk::netio::Addr, zelk::netio::Addr,
                                              std::string) override {
    co_return;
  }
};

int RunTrustTunnelServer(const std::string& address, int port) {
  zelk::tls::testing::TestPki pki;
  auto tls = std::make_shared<zelk::tls::ServerConfig>();
  tls->certificate = pki.Certificate(pki.Leaf("P-256"));
  asio::io_context io;
  auto l = zelk::netio::ListenTCP(io.get_executor(),
                                  zelk::netio::Addr::FromIP("tcp", asio::ip::make_address(address), uint16_t(port)));
  if (!l) {
    std::fprintf(stderr, "trusttunnel server: %s\n", l.error().Message().c_str());
    return 1;
  }
  zelk::trusttunnel::Service service({{{"bench", kPassword}}, std::make_shared<RelayHandler>()});
  (void)service.Start(io.get_executor(), *l, tls);
  asio::ip::udp::socket udp(io, {asio::ip::make_address(address), uint16_t(port)});
  asio::co_spawn(
      io,
      [](zelk::trusttunnel::Service& service, asio::ip::udp::socket udp,
         std::shared_ptr<zelk::tls::ServerConfig> tls) -> zelk::netio::Task<void> {
        if (auto r = co_await service.StartHTTP3(zelk::netio::NewUdpConn(std::move(udp)), tls); !r) {
          std::fprintf(stderr, "trusttunnel HTTP/3: %s\n", r.error().Message().c_str());
        }
      }(service, std::move(udp), tls),
      asio::detached);
  // Behind the lossy path the server is on the peer's address; the parent waits on loopback.
  std::optional<asio::ip::tcp::acceptor> ready;
  if (address != "127.0.0.1") AnnounceReady(io, ready, port);
  io.run();
  return 0;
}

// Moves this thread into the network namespace at `path`; false when it cannot.
bool EnterNamespace(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--hysteria2-server") == 0)
    return RunHysteria2Server(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "--tuic-server") == 0) return RunTuicServer(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "--hysteria-server") == 0)
    return RunHysteriaServer(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "--hysteria-faketcp-server") == 0)
    return RunHysteriaFakeTcpServer(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "--shadowquic-server") == 0)
    return RunShadowQuicServer(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "--trusttunnel-server") == 0)
    return RunTrustTunnelServer(argv[2], std::atoi(argv[3]));
  // --lossy-path, --against-hysteria2 and --faketcp are ours; the other options are the comparison's.
  bool lossy = false, against_hy2 = false, faketcp = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lossy-path") == 0) {
      lossy = true;
    } else if (std::strcmp(argv[i], "--against-hysteria2") == 0) {
      against_hy2 = true;
    } else if (std::strcmp(argv[i], "--faketcp") == 0) {
      faketcp = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (!zelk::testing::HaveProgram(vt::kV2rayPath)) {
    std::fprintf(stderr, "needs %s\n", vt::kV2rayPath);
    return 1;
  }
  std::unique_ptr<qt::ImpairedPath> path;
  std::string server_address = "127.0.0.1";
  const std::string ours_ns = "/proc/self/ns/net";
  int ours_fd = -1;
  if (lossy) {
    if (::unshare(CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "--lossy-path needs a network namespace of its own (root)\n");
      return 1;
    }
    path = std::make_unique<qt::ImpairedPath>(
        qt::ImpairedPath::Options{.loss_percent = 1, .udp_only = false, .fast_delay = "25", .slow_delay = "25"});
    if (!path->Ready()) {
      std::fprintf(stderr, "the lossy path did not come up: %s\n", path->Problem().c_str());
      return 1;
    }
    server_address = qt::ImpairedPath::kPeerAddress;
    // The target and the servers start over there; the relays and the driver stay here.
    ours_fd = ::open(ours_ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (ours_fd < 0 || !EnterNamespace("/var/run/netns/zelkquic" + std::to_string(::getpid()))) {
      std::fprintf(stderr, "cannot enter the peer's namespace\n");
      return 1;
    }
  }
  if (faketcp && !lossy) {
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
      std::fprintf(stderr, "--faketcp needs a network namespace of its own (root)\n");
      return 1;
    }
  }
  zelk::bench::Bench bench;
  if (int status = zelk::bench::StartBench(int(args.size()), args.data(), bench); status >= 0) return status;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int hy_port = zelk::testing::FreeLoopbackPort(), tuic_port = zelk::testing::FreeLoopbackPort();
  int hy1_port = zelk::testing::FreeLoopbackPort();
  zelk::testing::PeerProcess hy_server({self, "--hysteria2-server", server_address, std::to_string(hy_port)});
  zelk::testing::PeerProcess tuic_server({self, "--tuic-server", server_address, std::to_string(tuic_port)});
  zelk::testing::PeerProcess hy1_server({self, "--hysteria-server", server_address, std::to_string(hy1_port)});
  const int hyft_port = faketcp ? zelk::testing::FreeLoopbackPort() : 0;
  std::optional<zelk::testing::PeerProcess> hyft_server;
  if (faketcp)
    hyft_server.emplace(
        std::vector<std::string>{self, "--hysteria-faketcp-server", server_address, std::to_string(hyft_port)});
  const int sq_port = zelk::testing::FreeLoopbackPort(), tt_port = zelk::testing::FreeLoopbackPort();
  zelk::testing::PeerProcess sq_server({self, "--shadowquic-server", server_address, std::to_string(sq_port)});
  zelk::testing::PeerProcess tt_server({self, "--trusttunnel-server", server_address, std::to_string(tt_port)});

  zelk::tls::testing::TestPki pki;
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "v2ray");
  int vless_port = zelk::testing::FreeLoopbackPort(), vless_relay_port = zelk::testing::FreeLoopbackPort();
  std::string inbound = vt::V2rayVlessInbound(vless_port, R"({"network":"tcp",)" + vt::V2rayTLS(cert, key) + "}");
  if (lossy) inbound.replace(inbound.find("127.0.0.1"), 9, "0.0.0.0");  // reached over the path
  zelk::testing::PeerProcess vless_server(
      {vt::kV2rayPath, "-config",
       pki.Write("server.json", R"({"log":{"loglevel":"none"},"inbounds":[)" + inbound +
                                    R"(],"outbounds":[{"protocol":"freedom"}]})")});
  if (!zelk::testing::WaitTcpListening(hy_port) || !zelk::testing::WaitTcpListening(tuic_port) ||
      !zelk::testing::WaitTcpListening(hy1_port) || !zelk::testing::WaitTcpListening(vless_port) ||
      !zelk::testing::WaitTcpListening(sq_port) || !zelk::testing::WaitTcpListening(tt_port) ||
      (faketcp && !zelk::testing::WaitTcpListening(hyft_port))) {
    std::fprintf(stderr, "a server did not start\n");
    return 1;
  }
  if (lossy && (::setns(ours_fd, CLONE_NEWNET) != 0 || ::close(ours_fd) != 0)) {
    std::fprintf(stderr, "cannot come back to our namespace\n");
    return 1;
  }
  if (lossy) std::printf("path: 25 ms each way, 1%% of the UDP datagrams and TCP segments dropped each way\n");
  const std::string at = "server: " + server_address;
  std::vector<pid_t> servers = {hy_server.Pid(),    tuic_server.Pid(), hy1_server.Pid(),
                                vless_server.Pid(), sq_server.Pid(),   tt_server.Pid()};
  if (hyft_server) servers.push_back(hyft_server->Pid());
  const std::string hy1_entry = "{name: bench, type: hysteria, " + at + ", port: " + std::to_string(hy1_port) +
                                ", auth-str: '" + kPassword +
                                "', up: 1000, down: 1000, sni: example.test, "
                                "skip-cert-verify: true}";
  if (faketcp) {
    // The reference is the same outbound over UDP.
    const int udp_relay_port = zelk::testing::FreeLoopbackPort();
    auto udp = zelk::bench::StartOurRelay(udp_relay_port, bench.target_port, hy1_entry, bench.plan.relay_threads);
    if (!udp) {
      std::fprintf(stderr, "our Hysteria relay over UDP did not start\n");
      return 1;
    }
    const zelk::bench::ClientEntry ref{"our Hysteria outbound over UDP", udp_relay_port, false, udp->Pid()};
    const std::string ft_entry = "{name: bench, type: hysteria, " + at + ", port: " + std::to_string(hyft_port) +
                                 ", protocol: faketcp, auth-str: '" + kPassword +
                                 "', up: 1000, down: 1000, "
                                 "sni: example.test, skip-cert-verify: true}";
    return zelk::bench::CompareWithOurs(
               bench, "Hysteria version 1 over fake TCP against over UDP (Brutal at what the server grants)",
               "our Hysteria outbound over fake TCP", ft_entry, ref, servers)
               ? 0
               : 1;
  }
  if (against_hy2) {
    // The reference is our Hysteria 2 outbound, BBR (or Brutal at 100 Mbit/s over the lossy path).
    const int hy2_relay_port = zelk::testing::FreeLoopbackPort();
    auto hy2 = zelk::bench::StartOurRelay(
        hy2_relay_port, bench.target_port,
        "{name: bench, type: hysteria2, " + at + ", port: " + std::to_string(hy_port) + ", password: '" + kPassword +
            "'" + (lossy ? ", up: 100, down: 100" : "") + ", sni: example.test, skip-cert-verify: true}",
        bench.plan.relay_threads);
    if (!hy2) {
      std::fprintf(stderr, "our Hysteria 2 relay did not start\n");
      return 1;
    }
    const zelk::bench::ClientEntry ref{"our Hysteria 2 outbound", hy2_relay_port, false, hy2->Pid()};
    if (!zelk::bench::CompareWithOurs(bench, "Hysteria version 1 (Brutal at what the server grants) against Hysteria 2",
                                      "our Hysteria outbound", hy1_entry, ref, servers))
      return 1;
    if (!zelk::bench::CompareWithOurs(bench, "TUIC version 5 (BBR) against Hysteria 2", "our TUIC outbound",
                                      "{name: bench, type: tuic, " + at + ", port: " + std::to_string(tuic_port) +
                                          ", uuid: " + zelk::testing::tuic_e2e::kUuid +
                                          ", password: " + zelk::testing::tuic_e2e::kPassword +
                                          ", congestion-controller: bbr, sni: example.test, skip-cert-verify: true}",
                                      ref, servers))
      return 1;
    if (!zelk::bench::CompareWithOurs(bench, "ShadowQUIC (BBR, JLS) against Hysteria 2", "our ShadowQUIC outbound",
                                      "{name: bench, type: shadowquic, " + at + ", port: " + std::to_string(sq_port) +
                                          ", username: bench, password: '" + kPassword +
                                          "', sni: example.test, congestion-controller: bbr}",
                                      ref, servers))
      return 1;
    const std::pair<const char*, const char*> tt_carriers[] = {{"HTTP/2 over TLS over TCP", ""},
                                                               {"HTTP/3 over QUIC", ", quic: true"}};
    for (const auto& [carrier, extra] : tt_carriers) {
      if (!zelk::bench::CompareWithOurs(bench, std::string("TrustTunnel (") + carrier + ") against Hysteria 2",
                                        "our TrustTunnel outbound",
                                        "{name: bench, type: trusttunnel, " + at +
                                            ", port: " + std::to_string(tt_port) + ", username: bench, password: '" +
                                            kPassword + "', sni: example.test, skip-cert-verify: true" + extra + "}",
                                        ref, servers))
        return 1;
    }
    return 0;
  }
  auto vless = zelk::bench::StartOurRelay(vless_relay_port, bench.target_port,
                                          "{name: bench, type: vless, " + at + ", port: " + std::to_string(vless_port) +
                                              ", uuid: " + vt::kUserID +
                                              ", tls: true, servername: example.test, skip-cert-verify: true}",
                                          bench.plan.relay_threads);
  if (!vless) {
    std::fprintf(stderr, "our VLESS relay did not start\n");
    return 1;
  }
  const zelk::bench::ClientEntry peer{"our VLESS outbound", vless_relay_port, false, vless->Pid()};
  if (!zelk::bench::CompareWithOurs(bench, "Hysteria 2 (BBR) against VLESS over TLS, both our outbounds",
                                    "our Hysteria 2 outbound",
                                    "{name: bench, type: hysteria2, " + at + ", port: " + std::to_string(hy_port) +
                                        ", password: '" + kPassword + "', sni: example.test, skip-cert-verify: true}",
                                    peer, servers))
    return 1;
  // Brutal keeps its rate through loss; on loopback a fixed rate would only cap the figures.
  if (lossy && !zelk::bench::CompareWithOurs(
                   bench, "Hysteria 2 (Brutal, 100 Mbit/s each way) against VLESS over TLS, both our outbounds",
                   "our Hysteria 2 outbound",
                   "{name: bench, type: hysteria2, " + at + ", port: " + std::to_string(hy_port) + ", password: '" +
                       kPassword + "', up: 100, down: 100, sni: example.test, skip-cert-verify: true}",
                   peer, servers))
    return 1;
  if (!zelk::bench::CompareWithOurs(
          bench, "TUIC version 5 (BBR) against VLESS over TLS, both our outbounds", "our TUIC outbound",
          "{name: bench, type: tuic, " + at + ", port: " + std::to_string(tuic_port) +
              ", uuid: " + zelk::testing::tuic_e2e::kUuid + ", password: " + zelk::testing::tuic_e2e::kPassword +
              ", congestion-controller: bbr, sni: example.test, skip-cert-verify: true}",
          peer, servers))
    return 1;
  return 0;
}
