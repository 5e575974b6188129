// Our VMess outbound against v2ray's own VMess client, both in front of one v2ray VMess server
// on loopback, for each payload security (see client_compare.h for what is measured):
//   ours:  driver -> our relay process (VMess outbound) -> v2ray server -> target
//   v2ray: driver -> v2ray client (dokodemo-door inbound, VMess outbound) -> v2ray server -> target
#include <cstdio>

#include "bench/client_compare.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/transport/vmess/codec/test_support.h"

namespace {

namespace vt = zelk::vmess::codec::testing;

}  // namespace

int main(int argc, char** argv) {
  zelk::bench::Bench bench;
  if (int status = zelk::bench::StartBench(argc, argv, bench); status >= 0) return status;
  if (!zelk::testing::HaveProgram(vt::kV2ray)) {
    std::fprintf(stderr, "needs %s\n", vt::kV2ray);
    return 1;
  }
  for (std::string security : {"aes-128-gcm", "chacha20-poly1305"}) {
    int server_port = zelk::testing::FreeLoopbackPort(), door_port = zelk::testing::FreeLoopbackPort();
    vt::V2rayPeer server(R"({"log":{"loglevel":"none"},"inbounds":[)" + vt::V2rayVmessInbound(server_port, 0) +
                             R"(],"outbounds":[{"protocol":"freedom"}]})",
                         {server_port});
    vt::V2rayPeer client(
        R"({"log":{"loglevel":"none"},"inbounds":[)" + zelk::bench::DokodemoDoor(door_port, bench.target_port) +
            R"(],"outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
            std::to_string(server_port) + R"(,"users":[{"id":")" + vt::kUserID + R"(","alterId":0,"security":")" +
            security + R"("}]}]}}]})",
        {door_port});
    if (!server.Ready() || !client.Ready()) {
      std::fprintf(stderr, "v2ray did not start\n");
      return 1;
    }
    if (!zelk::bench::CompareWithOurs(
            bench, "VMess " + security + " through a v2ray server", "our VMess outbound",
            "{name: bench, type: vmess, server: 127.0.0.1, port: " + std::to_string(server_port) +
                ", uuid: " + vt::kUserID + ", alterId: 0, cipher: " + security + "}",
            {"v2ray client", door_port, false, client.Pid()}, {server.Pid()}))
      return 1;
  }
  return 0;
}
