// Download and upload throughput through one wireguard-go server, all legs in the same run:
//   direct     curl straight to the origin over the veth pair, no tunnel
//   ours       curl through the real core's mixed port (CONNECT), our wireguard outbound
//   wg-go      curl through a wireguard-go client interface (a TUN device) to the same server
// The server (wireguard-go and an nginx that sends a memory file with sendfile) runs in a
// network namespace of its own, joined to this one by a veth pair. Beside each median the
// CPU seconds per GiB of the client (our core, or the wireguard-go client) and of the
// wireguard-go server. Then the resident memory our core adds for the tunnel and for 1,000
// connections held open through it. The kernel's own WireGuard device would be the third
// reference; the leg is left out when the kernel has no wireguard module. Needs root; run by
// hand from the optimised build:
//   build/bench/wireguard_bench [MiB per transfer, 256] [rounds, 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "bench/l3_bench.h"
#include "bench/proc_usage.h"
#include "kernel/common/testing/command_output.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "tests/core/core_session.h"
#include "tests/outbound/wireguard_keys.h"

namespace {

namespace fs = std::filesystem;
using zelk::testing::CommandOutput;
using zelk::testing::PeerProcess;
using namespace zelk::bench::l3;

int Run(size_t mib, int rounds) {
  const std::string wggo = "/usr/bin/wireguard-go", nginx = "/usr/sbin/nginx";
  if (!fs::exists(wggo) || !fs::exists(zelk::testing::kWgTool) || !fs::exists(nginx)) {
    fmt::print("wireguard-go, wireguard-tools and nginx are needed\n");
    return 1;
  }
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    fmt::print("needs root for network namespaces\n");
    return 1;
  }
  ::setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
  const std::string id = std::to_string(::getpid());
  const std::string ns = "zkwg" + id, srvIf = "wgs" + id, cliIf = "wgc" + id;
  const fs::path dir = fs::path("/dev/shm") / ("zelk-wg-bench-" + id);
  fs::create_directories(dir / "www");
  struct Cleanup {
    std::string ns, srvIf, cliIf;
    fs::path dir;
    ~Cleanup() {
      Sh("ip netns del " + ns);
      fs::remove_all(dir);
      fs::remove("/var/run/wireguard/" + srvIf + ".sock");
      fs::remove("/var/run/wireguard/" + cliIf + ".sock");
    }
  } cleanup{ns, srvIf, cliIf, dir};
  const std::string in = "ip netns exec " + ns + " ";
  if (!JoinServerNamespace(ns)) {
    fmt::print("the namespaces could not be set up\n");
    return 1;
  }
  const auto server = zelk::testing::NewWgKeys(), ours = zelk::testing::NewWgKeys(), peer = zelk::testing::NewWgKeys();
  std::ofstream(dir / "s.key") << server.priv << "\n";
  std::ofstream(dir / "c.key") << peer.priv << "\n";
  const std::string wg = zelk::testing::kWgTool;
  PeerProcess srv({"/usr/sbin/ip", "netns", "exec", ns, wggo, "-f", srvIf});
  PeerProcess cli({wggo, "-f", cliIf});
  // wg needs the control sockets, which come a little after the devices.
  if (!WaitFor([&] {
        return fs::exists("/var/run/wireguard/" + srvIf + ".sock") &&
               fs::exists("/var/run/wireguard/" + cliIf + ".sock");
      }) ||
      !Sh(in + wg + " set " + srvIf + " private-key " + (dir / "s.key").string() + " listen-port 51820 peer " +
          ours.pub + " allowed-ips 10.77.0.2/32 peer " + peer.pub + " allowed-ips 10.77.0.3/32") ||
      !Sh(in + "ip addr add 10.77.0.1/24 dev " + srvIf) || !Sh(in + "ip link set " + srvIf + " up") ||
      !Sh(wg + " set " + cliIf + " private-key " + (dir / "c.key").string() + " peer " + server.pub +
          " endpoint 10.200.0.2:51820 allowed-ips 10.77.0.1/32") ||
      !Sh("ip addr add 10.77.0.3/32 dev " + cliIf) || !Sh("ip link set " + cliIf + " up") ||
      !Sh("ip route add 10.77.0.1/32 dev " + cliIf)) {
    fmt::print("wireguard-go did not come up\n");
    return 1;
  }
  auto web = StartOrigin(dir, ns, "10.77.0.1:8080", mib);
  if (!web) {
    fmt::print("nginx did not come up\n");
    return 1;
  }

  const int mixed = zelk::testing::FreeLoopbackPort();
  zelk::testing::CoreSession core;
  const long rssIdle = RssKiB(core.core().pid());
  core.WriteConfig(zelk::testing::MixedPortConfig(
      mixed, fmt::format("proxies:\n  - {{name: wg, type: wireguard, server: 10.200.0.2, port: 51820, ip: 10.77.0.2, "
                         "private-key: {}, public-key: {}, udp: true}}\nrules:\n  - MATCH,wg\n",
                         ours.priv, server.pub)));
  if (!core.InitAndSetup().empty() || core.Result("startListener") != true) {
    fmt::print("the core did not start\n");
    return 1;
  }
  const long rssConfigured = RssKiB(core.core().pid());
  const std::string curl = "curl -s -o /dev/null -w '%{speed_download}' --max-time 300 ";
  const std::string url = "http://10.77.0.1:8080/payload";
  if (!Sh(curl + "-p -x http://127.0.0.1:" + std::to_string(mixed) + " http://10.77.0.1:8080/")) {
    fmt::print("no transfer through our outbound\n");
    return 1;
  }
  const long rssTunnel = RssKiB(core.core().pid());

  std::vector<Leg> legs = {
      {"direct", curl + "http://10.200.0.2:8080/payload", -1, {}, {}, {}},
      {"ours", curl + "-p -x http://127.0.0.1:" + std::to_string(mixed) + " " + url, core.core().pid(), {}, {}, {}},
      {"wg-go", curl + url, cli.Pid(), {}, {}, {}},
  };
  const pid_t srvP = srv.Pid();  // ip netns exec runs wireguard-go in its own place
  fmt::print("kernel WireGuard device: {}\n",
             Sh("ip link add zkwgk type wireguard") ? "present (not measured)" : "no wireguard module, leg left out");
  Sh("ip link del zkwgk");
  MeasureBothWays(legs, srvP, mib, rounds, "wg-go srv s/GiB", dir / "www" / "payload", "wg-go");

  PrintMemory(core, mixed, "10.77.0.1:8080", rssIdle, rssConfigured, rssTunnel);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  return Run(mib, rounds);
}
