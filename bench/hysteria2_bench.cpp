// Our Hysteria 2 outbound beside our VLESS outbound over TLS, each in front of its own server on
// loopback (see client_compare.h for what is measured; here "peer" is our VLESS client):
//   ours:  driver -> our relay process (Hysteria 2 outbound, QUIC) -> our Hysteria 2 server -> target
//   VLESS: driver -> our relay process (VLESS outbound, TLS) -> v2ray VLESS server -> target
// The Hysteria 2 server is this program again (--hysteria2-server PORT), one I/O thread, with the
// receive windows the public client asks for and room for the 1,000 streams of the memory row.
// Server CPU counts both servers; only the one in use spends any.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "bench/client_compare.h"
#include "kernel/adapter/outbound/vless/test_support.h"
#include "kernel/transport/hysteria2/test_server.h"

namespace {

namespace asio = boost::asio;
namespace vt = zelk::outbound::vless::testsupport;

constexpr const char* kPassword = "bench password";

// Serves Hysteria 2 on UDP 127.0.0.1:port; once it does, listens on TCP of the same port so
// the parent can wait for it as for any TCP server.
int RunHysteria2Server(int port) {
  zelk::tls::testing::TestPki pki;
  auto config = zelk::hysteria2::testing::TestServerConfig(pki, kPassword);
  config.quic.stream_window = 8 << 20;
  config.quic.connection_window = 20 << 20;
  config.quic.max_incoming_bidi_streams = 2048;
  asio::io_context io;
  auto lo = asio::ip::make_address("127.0.0.1");
  asio::ip::udp::socket udp(io, {lo, uint16_t(port)});
  std::optional<asio::ip::tcp::acceptor> ready;
  std::shared_ptr<zelk::hysteria2::Server> server;
  bool failed = false;
  asio::co_spawn(
      io,
      [&]() -> zelk::netio::Task<void> {
        auto s = co_await zelk::hysteria2::Server::Listen({zelk::netio::NewUdpConn(std::move(udp))}, config);
        if (!s) {
          std::fprintf(stderr, "hysteria2 server: %s\n", s.error().Message().c_str());
          failed = true;
          io.stop();
          co_return;
        }
        server = *s;
        ready.emplace(io, asio::ip::tcp::endpoint(lo, uint16_t(port)));
      },
      asio::detached);
  io.run();
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--hysteria2-server") == 0) return RunHysteria2Server(std::atoi(argv[2]));
  zelk::bench::Bench bench;
  if (int status = zelk::bench::StartBench(argc, argv, bench); status >= 0) return status;
  if (!zelk::testing::HaveProgram(vt::kV2rayPath)) {
    std::fprintf(stderr, "needs %s\n", vt::kV2rayPath);
    return 1;
  }
  int hy_port = zelk::testing::FreeLoopbackPort();
  zelk::testing::PeerProcess hy_server(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--hysteria2-server", std::to_string(hy_port)});

  zelk::tls::testing::TestPki pki;
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "v2ray");
  int vless_port = zelk::testing::FreeLoopbackPort(), vless_relay_port = zelk::testing::FreeLoopbackPort();
  zelk::testing::PeerProcess vless_server(
      {vt::kV2rayPath, "-config",
       pki.Write("server.json",
                 R"({"log":{"loglevel":"none"},"inbounds":[)" +
                     vt::V2rayVlessInbound(vless_port, R"({"network":"tcp",)" + vt::V2rayTLS(cert, key) + "}") +
                     R"(],"outbounds":[{"protocol":"freedom"}]})")});
  if (!zelk::testing::WaitTcpListening(hy_port) || !zelk::testing::WaitTcpListening(vless_port)) {
    std::fprintf(stderr, "a server did not start\n");
    return 1;
  }
  auto vless = zelk::bench::StartOurRelay(
      vless_relay_port, bench.target_port,
      "{name: bench, type: vless, server: 127.0.0.1, port: " + std::to_string(vless_port) + ", uuid: " +
          vt::kUserID + ", tls: true, servername: example.test, skip-cert-verify: true}",
      bench.plan.relay_threads);
  if (!vless) {
    std::fprintf(stderr, "our VLESS relay did not start\n");
    return 1;
  }
  if (!zelk::bench::CompareWithOurs(
          bench, "Hysteria 2 (BBR) against VLESS over TLS, both our outbounds", "our Hysteria 2 outbound",
          "{name: bench, type: hysteria2, server: 127.0.0.1, port: " + std::to_string(hy_port) + ", password: '" +
              kPassword + "', sni: example.test, skip-cert-verify: true}",
          {"our VLESS outbound", vless_relay_port, false, vless->Pid()}, {hy_server.Pid(), vless_server.Pid()}))
    return 1;
  return 0;
}
