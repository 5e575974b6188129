// Download throughput through one wireguard-go server, all legs in the same run:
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
using Clock = std::chrono::steady_clock;

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

bool WaitFor(const std::function<bool()>& ready) {
  for (auto until = Clock::now() + std::chrono::seconds(15); Clock::now() < until;) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A CONNECT through the mixed port to the origin, held open; -1 when it was not established.
int OpenThrough(int mixed, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(mixed));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  char reply[128];
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size()) || ::recv(fd, reply, sizeof reply, 0) <= 0 ||
      std::string_view(reply, 12) != "HTTP/1.1 200") {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Leg {
  std::string label;
  std::string curl;       // the download, writing its speed in bytes per second
  pid_t client = -1;      // whose CPU counts as the client's
  std::vector<double> speed, clientCpu, serverCpu;
};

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
  if (!Sh("ip link set lo up") || !Sh("ip netns add " + ns) || !Sh("ip link add zkv0 type veth peer name zkv1") ||
      !Sh("ip link set zkv1 netns " + ns) || !Sh("ip addr add 10.200.0.1/24 dev zkv0") || !Sh("ip link set zkv0 up") ||
      !Sh(in + "ip addr add 10.200.0.2/24 dev zkv1") || !Sh(in + "ip link set zkv1 up") || !Sh(in + "ip link set lo up")) {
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
        return fs::exists("/var/run/wireguard/" + srvIf + ".sock") && fs::exists("/var/run/wireguard/" + cliIf + ".sock");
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
  {
    std::ofstream(dir / "www" / "payload").close();
    fs::resize_file(dir / "www" / "payload", mib << 20);
  }
  std::ofstream(dir / "nginx.conf") << fmt::format(
      "daemon off; worker_processes 2; pid {0}/nginx.pid; error_log {0}/error.log;\n"
      "events {{ worker_connections 4096; }}\n"
      "http {{ access_log off; sendfile on; tcp_nopush on; client_body_temp_path {0}; proxy_temp_path {0};\n"
      "  fastcgi_temp_path {0}; uwsgi_temp_path {0}; scgi_temp_path {0};\n"
      "  server {{ listen 10.77.0.1:8080; listen 10.200.0.2:8080; root {0}/www; }} }}\n",
      dir.string());
  PeerProcess web({"/usr/sbin/ip", "netns", "exec", ns, nginx, "-c", (dir / "nginx.conf").string()});
  if (!WaitFor([] { return Sh("curl -s -o /dev/null --max-time 2 http://10.200.0.2:8080/payload"); })) {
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
  const double gib = double(mib) / 1024.0;
  for (int r = 0; r < rounds; ++r) {
    for (auto& leg : legs) {
      const double c0 = leg.client > 0 ? zelk::bench::ProcessCpuSeconds(leg.client) : 0;
      const double s0 = zelk::bench::ProcessCpuSeconds(srvP);
      const double bps = std::atof(CommandOutput(leg.curl).c_str());
      leg.speed.push_back(bps);
      if (leg.client > 0) leg.clientCpu.push_back((zelk::bench::ProcessCpuSeconds(leg.client) - c0) / gib);
      leg.serverCpu.push_back((zelk::bench::ProcessCpuSeconds(srvP) - s0) / gib);
    }
  }
  const double direct = Median(legs[0].speed);
  fmt::print("{} MiB per transfer, {} rounds, medians; kernel WireGuard device: {}\n", mib, rounds,
             Sh("ip link add zkwgk type wireguard") ? "present (not measured)" : "no wireguard module, leg left out");
  Sh("ip link del zkwgk");
  fmt::print("{:<8} {:>10} {:>10} {:>14} {:>14}\n", "leg", "MB/s", "/direct", "client s/GiB", "wg-go srv s/GiB");
  for (auto& leg : legs) {
    const double m = Median(leg.speed);
    fmt::print("{:<8} {:>10.1f} {:>10.3f} {:>14} {:>14.2f}\n", leg.label, m / 1e6, direct > 0 ? m / direct : 0,
               leg.clientCpu.empty() ? std::string("-") : fmt::format("{:.2f}", Median(leg.clientCpu)),
               Median(leg.serverCpu));
  }
  const double wgGo = Median(legs[2].speed);
  if (wgGo > 0) fmt::print("ours / wg-go: {:.3f}\n", Median(legs[1].speed) / wgGo);

  std::vector<int> held;
  for (int i = 0; i < 1000; ++i)
    if (int fd = OpenThrough(mixed, "10.77.0.1:8080"); fd >= 0) held.push_back(fd);
  const long rssHeld = RssKiB(core.core().pid());
  for (int fd : held) ::close(fd);
  fmt::print("core resident memory: {} KiB idle, +{} KiB configured, +{} KiB with the tunnel up, "
             "+{} KiB for {} connections held open through it\n",
             rssIdle, rssConfigured - rssIdle, rssTunnel - rssConfigured, rssHeld - rssTunnel, held.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  return Run(mib, rounds);
}
