// Our Trojan outbound against v2ray's own Trojan client, both in front of one trojan-gfw server
// (TLS, TCP network) on loopback (see client_compare.h for what is measured):
//   ours:  driver -> our relay process (Trojan outbound) -> trojan-gfw -> target
//   v2ray: driver -> v2ray client (dokodemo-door inbound, Trojan outbound) -> trojan-gfw -> target
#include <cstdio>

#include "bench/client_compare.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/component/tls/engine/test_pki.h"

namespace {

constexpr const char* kTrojan = "/usr/bin/trojan";
constexpr const char* kV2ray = "/usr/bin/v2ray";
constexpr const char* kPassword = "bench-trojan-password";

}  // namespace

int main(int argc, char** argv) {
  zelk::bench::Bench bench;
  if (int status = zelk::bench::StartBench(argc, argv, bench); status >= 0) return status;
  if (!zelk::testing::HaveProgram(kTrojan) || !zelk::testing::HaveProgram(kV2ray)) {
    std::fprintf(stderr, "needs %s and %s\n", kTrojan, kV2ray);
    return 1;
  }
  zelk::tls::testing::TestPki pki;
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "trojan");
  int server_port = zelk::testing::FreeLoopbackPort(), door_port = zelk::testing::FreeLoopbackPort();
  // Connections with a wrong password would go to the discard port.
  auto servers = zelk::bench::StartServers(
      bench.plan,
      {kTrojan, "-c",
       pki.Write("trojan.json", R"({"run_type":"server","local_addr":"127.0.0.1","local_port":)" +
                                    std::to_string(server_port) + R"(,"remote_addr":"127.0.0.1","remote_port":9,)" +
                                    R"("password":[")" + kPassword + R"("],"log_level":5,"ssl":{"cert":")" + cert +
                                    R"(","key":")" + key + R"(","alpn":["http/1.1"]},"tcp":{"reuse_port":true}})")},
      server_port);
  zelk::testing::PeerProcess client(
      {kV2ray, "-config",
       pki.Write("client.json",
                 R"({"log":{"loglevel":"none"},"inbounds":[)" +
                     zelk::bench::DokodemoDoor(door_port, bench.target_port) +
                     R"(],"outbounds":[{"protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":)" +
                     std::to_string(server_port) + R"(,"password":")" + kPassword +
                     R"("}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{)" +
                     R"("serverName":"example.test","allowInsecure":true}}}]})")});
  if (servers.processes.empty() || !zelk::testing::WaitTcpListening(door_port)) {
    std::fprintf(stderr, "trojan or v2ray did not start\n");
    return 1;
  }
  if (!zelk::bench::CompareWithOurs(
          bench, "Trojan over TLS through a trojan-gfw server", "our Trojan outbound",
          "{name: bench, type: trojan, server: 127.0.0.1, port: " + std::to_string(server_port) +
              ", password: " + kPassword + ", sni: example.test, skip-cert-verify: true}",
          {"v2ray client", door_port, false, client.Pid()}, servers.Pids()))
    return 1;
  return 0;
}
