// Our VLESS outbound against v2ray's own VLESS client, both in front of one v2ray VLESS server
// over TLS on loopback (see client_compare.h for what is measured):
//   ours:  driver -> our relay process (VLESS outbound, TLS) -> v2ray server -> target
//   v2ray: driver -> v2ray client (dokodemo-door inbound, VLESS outbound, TLS) -> v2ray server -> target
#include <cstdio>

#include "bench/client_compare.h"
#include "kernel/adapter/outbound/vless/test_support.h"

namespace {

namespace vt = zelk::outbound::vless::testsupport;

}  // namespace

int main(int argc, char** argv) {
  zelk::bench::Bench bench;
  if (int status = zelk::bench::StartBench(argc, argv, bench); status >= 0) return status;
  if (!zelk::testing::HaveProgram(vt::kV2rayPath)) {
    std::fprintf(stderr, "needs %s\n", vt::kV2rayPath);
    return 1;
  }
  zelk::tls::testing::TestPki pki;
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "v2ray");
  int server_port = zelk::testing::FreeLoopbackPort(), door_port = zelk::testing::FreeLoopbackPort();
  zelk::testing::PeerProcess server(
      {vt::kV2rayPath, "-config",
       pki.Write("server.json",
                 R"({"log":{"loglevel":"none"},"inbounds":[)" +
                     vt::V2rayVlessInbound(server_port, R"({"network":"tcp",)" + vt::V2rayTLS(cert, key) + "}") +
                     R"(],"outbounds":[{"protocol":"freedom"}]})")});
  zelk::testing::PeerProcess client(
      {vt::kV2rayPath, "-config",
       pki.Write(
           "client.json",
           R"({"log":{"loglevel":"none"},"inbounds":[)" + zelk::bench::DokodemoDoor(door_port, bench.target_port) +
               R"(],"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
               std::to_string(server_port) + R"(,"users":[{"id":")" + vt::kUserID +
               R"(","encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{)" +
               R"("serverName":"example.test","allowInsecure":true}}}]})")});
  if (!zelk::testing::WaitTcpListening(server_port) || !zelk::testing::WaitTcpListening(door_port)) {
    std::fprintf(stderr, "v2ray did not start\n");
    return 1;
  }
  if (!zelk::bench::CompareWithOurs(
          bench, "VLESS over TLS through a v2ray server", "our VLESS outbound",
          "{name: bench, type: vless, server: 127.0.0.1, port: " + std::to_string(server_port) +
              ", uuid: " + vt::kUserID + ", tls: true, servername: example.test, skip-cert-verify: true}",
          {"v2ray client", door_port, false, client.Pid()}, {server.Pid()}))
    return 1;
  return 0;
}
