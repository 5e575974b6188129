// Our Shadowsocks outbound against shadowsocks-libev's ss-local, both in front of one ss-server
// on loopback, for two methods (see client_compare.h for what is measured):
//   ours:  driver -> our relay process (Shadowsocks outbound) -> ss-server -> target
//   libev: driver -> SOCKS5 into ss-local -> ss-server -> target
#include <cstdio>

#include "bench/client_compare.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"

namespace {

constexpr const char* kPassword = "bench-password";
constexpr const char* kSsServer = "/usr/bin/ss-server";
constexpr const char* kSsLocal = "/usr/bin/ss-local";

}  // namespace

int main(int argc, char** argv) {
  zelk::bench::Bench bench;
  // A negative status means carry on; zero or above is the exit code to end with at once.
  if (int status = zelk::bench::StartBench(argc, argv, bench); status >= 0) return status;
  if (!zelk::testing::HaveProgram(kSsServer) || !zelk::testing::HaveProgram(kSsLocal)) {
    std::fprintf(stderr, "needs %s and %s\n", kSsServer, kSsLocal);
    return 1;
  }
  for (std::string method : {"aes-128-gcm", "chacha20-ietf-poly1305"}) {
    // Each method gets its own two ports, so the second round does not wait for those of the first
    // to be released.
    int server_port = zelk::testing::FreeLoopbackPort(), local_port = zelk::testing::FreeLoopbackPort();
    // The --reuse-port option lets more than one ss-server process listen on server_port.
    auto servers = zelk::bench::StartServers(bench.plan,
                                             {kSsServer, "-s", "127.0.0.1", "-p", std::to_string(server_port), "-k",
                                              kPassword, "-m", method, "--reuse-port"},
                                             server_port);
    // Uses the same server port, password and method as our outbound below, so only the client
    // differs. The process object lives until the end of this round.
    zelk::testing::PeerProcess local({kSsLocal, "-s", "127.0.0.1", "-p", std::to_string(server_port), "-b", "127.0.0.1",
                                      "-l", std::to_string(local_port), "-k", kPassword, "-m", method});
    // ss-local must be listening before the comparison starts, or its first connections would be
    // refused.
    if (servers.processes.empty() || !zelk::testing::WaitTcpListening(local_port)) {
      std::fprintf(stderr, "shadowsocks-libev did not start\n");
      return 1;
    }
    // Our outbound is described as an inline config map, ss-local by its port and process id. A
    // failed comparison ends the program with 1 and skips any remaining method.
    if (!zelk::bench::CompareWithOurs(
            bench, "Shadowsocks " + method + " through ss-server", "our Shadowsocks outbound",
            "{name: bench, type: ss, server: 127.0.0.1, port: " + std::to_string(server_port) + ", cipher: " + method +
                ", password: " + kPassword + "}",
            {"ss-local", local_port, true, local.Pid()}, servers.Pids()))
      return 1;
  }
  return 0;
}
