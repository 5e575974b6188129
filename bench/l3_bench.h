// What the layer-3 outbound benchmarks share: shell and wait helpers, resident memory, the
// download legs measured round by round with their client's and server's CPU per GiB, and the
// memory the core adds for a tunnel and for 1,000 connections held open through it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/proc_usage.h"
#include "kernel/common/testing/command_output.h"
#include "kernel/common/testing/peer_process.h"
#include "tests/core/core_session.h"

namespace zelk::bench::l3 {

using Clock = std::chrono::steady_clock;

inline bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

inline bool WaitFor(const std::function<bool()>& ready) {
  for (auto until = Clock::now() + std::chrono::seconds(15); Clock::now() < until;) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A CONNECT through the mixed port to the origin, held open; -1 when it was not established.
inline int OpenThrough(int mixed, const std::string& target) {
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
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size()) ||
      ::recv(fd, reply, sizeof reply, 0) <= 0 || std::string_view(reply, 12) != "HTTP/1.1 200") {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Leg {
  std::string label;
  std::string curl;   // the download, writing its speed in bytes per second
  pid_t client = -1;  // whose CPU counts as the client's
  std::vector<double> speed, clientCpu, serverCpu;
};

// The server's namespace, joined to this one by a veth pair: 10.200.0.1 here, 10.200.0.2 there.
inline bool JoinServerNamespace(const std::string& ns) {
  const std::string in = "ip netns exec " + ns + " ";
  return Sh("ip link set lo up") && Sh("ip netns add " + ns) && Sh("ip link add zkv0 type veth peer name zkv1") &&
         Sh("ip link set zkv1 netns " + ns) && Sh("ip addr add 10.200.0.1/24 dev zkv0") && Sh("ip link set zkv0 up") &&
         Sh(in + "ip addr add 10.200.0.2/24 dev zkv1") && Sh(in + "ip link set zkv1 up") &&
         Sh(in + "ip link set lo up");
}

// An nginx in the namespace that sends a memory file of `mib` MiB (dir/www/payload) with
// sendfile on 10.200.0.2:8080 and the extra address, and takes uploads (PUT) below /up/; null
// when it did not come up.
inline std::unique_ptr<testing::PeerProcess> StartOrigin(const std::filesystem::path& dir, const std::string& ns,
                                                         const std::string& extraListen, size_t mib) {
  std::filesystem::create_directories(dir / "www");
  std::ofstream(dir / "www" / "payload").close();
  std::filesystem::resize_file(dir / "www" / "payload", mib << 20);
  std::ofstream(dir / "nginx.conf") << fmt::format(
      "daemon off; user root; worker_processes 2; pid {0}/nginx.pid; error_log {0}/error.log;\n"
      "events {{ worker_connections 4096; }}\n"
      "http {{ access_log off; sendfile on; tcp_nopush on; client_body_temp_path {0}; proxy_temp_path {0};\n"
      "  fastcgi_temp_path {0}; uwsgi_temp_path {0}; scgi_temp_path {0};\n"
      "  server {{ listen {1}; listen 10.200.0.2:8080; root {0}/www;\n"
      "    location /up/ {{ dav_methods PUT; create_full_put_path on; client_max_body_size 0; }} }} }}\n",
      dir.string(), extraListen);
  auto web = std::make_unique<testing::PeerProcess>(std::vector<std::string>{
      "/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/nginx", "-c", (dir / "nginx.conf").string()});
  if (!WaitFor([] { return Sh("curl -s -o /dev/null --max-time 2 http://10.200.0.2:8080/payload"); })) return nullptr;
  return web;
}

// The same legs the other way: each PUTs the payload file to /up/<leg> of the origin, which
// puts the client's sending path (the tunnel's batched writes) under load.
inline std::vector<Leg> UploadLegs(const std::vector<Leg>& downloads, const std::filesystem::path& payload) {
  std::vector<Leg> up;
  for (const auto& d : downloads) {
    Leg u{d.label, d.curl, d.client, {}, {}, {}};
    const std::string speed = "'%{speed_download}'", file = "/payload";
    if (auto at = u.curl.find(speed); at != std::string::npos)
      u.curl.replace(at, speed.size(), "'%{speed_upload}' -H 'Expect:' -T " + payload.string());
    if (u.curl.ends_with(file)) u.curl.replace(u.curl.size() - file.size(), file.size(), "/up/" + d.label);
    up.push_back(std::move(u));
  }
  return up;
}

// Each round downloads once per leg; prints the medians, each leg's speed against the first's,
// and the CPU seconds per GiB of its client and of the server process.
inline void MeasureLegs(std::vector<Leg>& legs, pid_t server, size_t mib, int rounds, const std::string& serverColumn) {
  const double gib = double(mib) / 1024.0;
  for (int r = 0; r < rounds; ++r) {
    for (auto& leg : legs) {
      const double c0 = leg.client > 0 ? ProcessCpuSeconds(leg.client) : 0;
      const double s0 = ProcessCpuSeconds(server);
      const double bps = std::atof(testing::CommandOutput(leg.curl).c_str());
      leg.speed.push_back(bps);
      if (leg.client > 0) leg.clientCpu.push_back((ProcessCpuSeconds(leg.client) - c0) / gib);
      leg.serverCpu.push_back((ProcessCpuSeconds(server) - s0) / gib);
    }
  }
  const double direct = Median(legs[0].speed);
  fmt::print("{} MiB per transfer, {} rounds, medians\n", mib, rounds);
  fmt::print("{:<8} {:>10} {:>10} {:>14} {:>16}\n", "leg", "MB/s", "/direct", "client s/GiB", serverColumn);
  for (auto& leg : legs) {
    const double m = Median(leg.speed);
    fmt::print("{:<8} {:>10.1f} {:>10.3f} {:>14} {:>16.2f}\n", leg.label, m / 1e6, direct > 0 ? m / direct : 0,
               leg.clientCpu.empty() ? std::string("-") : fmt::format("{:.2f}", Median(leg.clientCpu)),
               Median(leg.serverCpu));
  }
}

// Downloads, then the same legs as uploads, each with the speed of leg 1 ("ours") against
// leg 2 (the reference client).
inline void MeasureBothWays(std::vector<Leg>& legs, pid_t server, size_t mib, int rounds,
                            const std::string& serverColumn, const std::filesystem::path& payload,
                            const std::string& reference) {
  MeasureLegs(legs, server, mib, rounds, serverColumn);
  if (const double c = Median(legs[2].speed); c > 0)
    fmt::print("ours / {}: {:.3f}\n", reference, Median(legs[1].speed) / c);
  auto up = UploadLegs(legs, payload);
  fmt::print("uploads\n");
  MeasureLegs(up, server, mib, rounds, serverColumn);
  if (const double c = Median(up[2].speed); c > 0)
    fmt::print("ours / {}, uploads: {:.3f}\n", reference, Median(up[1].speed) / c);
}

inline void PrintMemory(testing::CoreSession& core, int mixed, const std::string& target, long rssIdle,
                        long rssConfigured, long rssTunnel) {
  std::vector<int> held;
  for (int i = 0; i < 1000; ++i)
    if (int fd = OpenThrough(mixed, target); fd >= 0) held.push_back(fd);
  const long rssHeld = RssKiB(core.core().pid());
  for (int fd : held) ::close(fd);
  fmt::print(
      "core resident memory: {} KiB idle, +{} KiB configured, +{} KiB with the tunnel up, "
      "+{} KiB for {} connections held open through it\n",
      rssIdle, rssConfigured - rssIdle, rssTunnel - rssConfigured, rssHeld - rssTunnel, held.size());
}

}  // namespace zelk::bench::l3
