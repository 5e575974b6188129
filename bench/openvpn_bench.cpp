// Download and upload throughput through one openvpn server (UDP, tls-crypt, AES-128-GCM), all legs in
// the same run:
//   direct   curl straight to the origin over the veth pair, no tunnel
//   ours     curl through the real core's mixed port (CONNECT), our openvpn outbound
//   openvpn  curl through Debian's openvpn client (a TUN device) to the same server
// The server (openvpn and an nginx that sends a memory file with sendfile) runs in a network
// namespace of its own, joined to this one by a veth pair. Beside each median the CPU seconds
// per GiB of the client (our core, or the openvpn client) and of the openvpn server. Then the
// resident memory our core adds for the tunnel and for 1,000 connections held open through it.
// Needs root; run by hand from the optimised build:
//   build/bench/openvpn_bench [MiB per transfer, 256] [rounds, 5]
#include <sched.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "bench/l3_bench.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "tests/outbound/openvpn_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace zelk::bench::l3;
using zelk::testing::OpenvpnServer;
using zelk::testing::PeerProcess;

// False when a small request through our outbound does not reach the origin.
bool ReachesTheOrigin(int mixed) {
  const auto code = zelk::testing::CommandOutput(
      "curl -s -o /dev/null -w '%{http_code}' --max-time 30 -p -x http://127.0.0.1:" + std::to_string(mixed) +
      " http://10.200.0.2:8080/none");
  if (code != "404") fmt::print("through our outbound: HTTP status '{}'\n", code);
  return code == "404";
}

int Run(size_t mib, int rounds) {
  const std::string openvpn = zelk::testing::kOpenvpn, nginx = "/usr/sbin/nginx";
  if (!fs::exists(openvpn) || !fs::exists(nginx)) {
    fmt::print("openvpn and nginx are needed\n");
    return 1;
  }
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    fmt::print("needs root for network namespaces\n");
    return 1;
  }
  const std::string id = std::to_string(::getpid());
  const std::string ns = "zkov" + id;
  const fs::path dir = fs::path("/dev/shm") / ("zelk-ovpn-bench-" + id);
  fs::create_directories(dir / "www");
  struct Cleanup {
    std::string ns;
    fs::path dir;
    ~Cleanup() {
      Sh("ip netns del " + ns);
      fs::remove_all(dir);
    }
  } cleanup{ns, dir};
  if (!JoinServerNamespace(ns)) {
    fmt::print("the namespaces could not be set up\n");
    return 1;
  }
  OpenvpnServer keys("bench");
  OpenvpnServer::Sh(openvpn + " --genkey secret " + keys.Path("tc.key"));
  const std::vector<std::string> tls = {"--ca",           keys.Path("ca.crt"),
                                        "--tls-crypt",    keys.Path("tc.key"),
                                        "--proto",        "udp4",
                                        "--data-ciphers", "AES-128-GCM",
                                        "--verb",         "0"};
  std::vector<std::string> srvArgs = {"/usr/sbin/ip",  "netns",
                                      "exec",          ns,
                                      openvpn,         "--dev",
                                      "tun0",          "--tls-server",
                                      "--cert",        keys.Path("s.crt"),
                                      "--key",         keys.Path("s.key"),
                                      "--dh",          "none",
                                      "--server",      "10.8.0.0",
                                      "255.255.255.0", "--topology",
                                      "subnet",        "--local",
                                      "10.200.0.2",    "--lport",
                                      "1194",          "--duplicate-cn"};
  srvArgs.insert(srvArgs.end(), tls.begin(), tls.end());
  PeerProcess srv(srvArgs);
  std::vector<std::string> cliArgs = {openvpn,          "--client",
                                      "--dev",          "tun9",
                                      "--nobind",       "--remote",
                                      "10.200.0.2",     "1194",
                                      "--cert",         keys.Path("client.crt"),
                                      "--key",          keys.Path("client.key"),
                                      "--route-noexec", "--pull-filter",
                                      "ignore",         "redirect-gateway"};
  cliArgs.insert(cliArgs.end(), tls.begin(), tls.end());
  PeerProcess cli(cliArgs);
  if (!WaitFor([] { return Sh("ip -4 addr show dev tun9 2>/dev/null | grep -q 10.8.0."); }) ||
      !Sh("ip route add 10.8.0.1/32 dev tun9")) {
    fmt::print("the openvpn client did not come up\n");
    return 1;
  }
  auto web = StartOrigin(dir, ns, "10.8.0.1:8080", mib);
  if (!web) {
    fmt::print("nginx did not come up\n");
    return 1;
  }
  // Our outbound reaches the origin's LAN address through the tunnel.
  const std::string url = "http://10.200.0.2:8080/payload";

  const int mixed = zelk::testing::FreeLoopbackPort();
  zelk::testing::CoreSession core;
  const long rssIdle = RssKiB(core.core().pid());
  const auto q = [](const std::string& t) { return nlohmann::json(t).dump(); };
  core.WriteConfig(zelk::testing::MixedPortConfig(
      mixed, fmt::format("proxies:\n  - {{name: vpn, type: openvpn, server: 10.200.0.2, port: 1194, ca: {}, cert: {}, "
                         "key: {}, tls-crypt: {}, udp: true}}\nrules:\n  - MATCH,vpn\n",
                         q(keys.Read("ca.crt")), q(keys.Read("client.crt")), q(keys.Read("client.key")),
                         q(keys.Read("tc.key")))));
  if (!core.InitAndSetup().empty() || core.Result("startListener") != true) {
    fmt::print("the core did not start\n");
    return 1;
  }
  const long rssConfigured = RssKiB(core.core().pid());
  const std::string curl = "curl -s -o /dev/null -w '%{speed_download}' --max-time 300 ";
  if (!ReachesTheOrigin(mixed)) {
    fmt::print("no transfer through our outbound\n");
    return 1;
  }
  const long rssTunnel = RssKiB(core.core().pid());
  // The openvpn client's leg: the server's tunnel address through its device.
  std::vector<Leg> legs = {
      {"direct", curl + url, -1, {}, {}, {}},
      {"ours", curl + "-p -x http://127.0.0.1:" + std::to_string(mixed) + " " + url, core.core().pid(), {}, {}, {}},
      {"openvpn", curl + "--interface tun9 http://10.8.0.1:8080/payload", cli.Pid(), {}, {}, {}},
  };
  MeasureBothWays(legs, srv.Pid(), mib, rounds, "ovpn srv s/GiB", dir / "www" / "payload", "openvpn client");
  PrintMemory(core, mixed, "10.200.0.2:8080", rssIdle, rssConfigured, rssTunnel);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  return Run(mib, rounds);
}
