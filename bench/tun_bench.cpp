// Throughput of TUN mode against the same transfers without the TUN, with the real core
// binary driven over IPC the way the UI drives it (initVorta, then setupConfig of a profile
// whose `tun` section picks the stack), all legs in one run:
//   direct        the client reaches the origin over the veth pair, no TUN
//   system        the TUN with automatic routes, the system stack, DIRECT
//   system+gso    the same with `gso: true`
//   gvisor        the user-space stack
//   mixed         the system stack's TCP, the user-space stack's UDP
//   system+redirect  the system stack with `auto-redirect: true`: the firewall hands TCP to
//                 the listener without the device
// Each leg downloads and uploads (TCP, zero-copy at both ends, see tun_origin.h) and floods
// UDP (the flood's loss split by where it happened: the device's ring, the core, the origin's
// side; see udp_loss.h); beside each figure the core's CPU seconds per gigabyte carried, and
// those of the core, the client (this process) and the origin together. Legs alternate within each round; the
// table shows medians. Ratios against the direct leg are printed only when that leg is at
// least 3x the slowest stack or reaches 1.5 GB/s, else "origin-bound"; the origin's own
// ceiling (the same transfer inside its namespace, over loopback) is shown too. Needs root
// and /dev/net/tun; run by hand from the optimised build:
//   build/bench/tun_bench [MiB per transfer, 256] [rounds, 5] [UDP datagrams, 100000]
//     [--legs system,gvisor] (only those stacks) [--baseline path/to/an/earlier/ZelkCloudCore]
//     [--cc cubic] (the TCP congestion control of the benchmark's own sockets instead of the
//     machine's, and of the namespaces when the machine allows it as a default)
//     [--kinds download,upload,udp] (only those transfers, for a profile of one direction)
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/proc_usage.h"
#include "bench/tun_origin.h"
#include "bench/udp_loss.h"
#include "tests/core/ui_peer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zelk::bench::tun;
using namespace std::chrono_literals;

constexpr const char* kDevice = "zkbench0";
// A direct leg this fast is no slow origin, whatever the stacks reach.
constexpr double kFastDirect = 1.5e9;

struct Leg {
  const char* label;
  const char* stack;  // nullptr: no TUN
  bool gso;
  bool redirect = false;
};
constexpr Leg kLegs[] = {{"direct", nullptr, false},     {"system", "system", false},
                         {"system+gso", "system", true}, {"gvisor", "gvisor", false},
                         {"mixed", "mixed", false},      {"system+redirect", "system", false, true}};

// The profile the UI would write: a `tun` section with the stack, automatic routes, DIRECT.
std::string Profile(const Leg& leg) {
  std::string s = "mode: rule\nlog-level: info\nipv6: false\nallow-lan: false\n";
  s += fmt::format(
      "tun:\n  enable: {}\n  device: {}\n  stack: {}\n  auto-route: true\n"
      "  auto-detect-interface: true\n  gso: {}\n  auto-redirect: {}\n  dns-hijack: [\"any:53\"]\n",
      leg.stack != nullptr, kDevice, leg.stack ? leg.stack : "system", leg.gso, leg.redirect);
  s += "rules:\n  - MATCH,DIRECT\n";
  return s;
}

class Core {
 public:
  explicit Core(const std::string& binary, int n)
      : home_(fs::temp_directory_path() / fmt::format("zelk-tun-bench-{}-{}", ::getpid(), n)) {
    fs::remove_all(home_);
    fs::create_directories(home_);
    // Standard error goes to a file: nobody drains a pipe while the transfers run.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, (home_.string() + ".log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string path = binary, address = ui_.Address();
    char* args[] = {path.data(), address.data(), nullptr};
    const int spawned = ::posix_spawn(&pid_, args[0], &fa, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) throw std::runtime_error("cannot start " + binary);
    if (!ui_.Accept(10s)) throw std::runtime_error("the core did not connect");
    Call("initVorta", {{"home-dir", home_.string()}, {"version", 1}});
  }
  ~Core() {
    ui_.CloseConnection();
    const auto until = Clock::now() + 5s;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    fs::remove_all(home_);
    fs::remove(home_.string() + ".log");
  }
  int Pid() const { return pid_; }

  void Apply(const Leg& leg) {
    std::ofstream(home_ / "config.yaml", std::ios::trunc) << Profile(leg);
    auto r = Call("setupConfig", nlohmann::json::object());
    if (r.is_string() && !r.get<std::string>().empty()) throw std::runtime_error("setupConfig: " + r.dump());
    // As the UI does once the first profile is applied; later applies re-create the TUN.
    if (!listening_) listening_ = Call("startListener", nullptr) == true;
    const auto until = Clock::now() + 10s;
    while ((::if_nametoindex(kDevice) != 0) != (leg.stack != nullptr)) {
      if (Clock::now() > until) throw std::runtime_error(fmt::format("{}: the device did not follow", leg.label));
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  nlohmann::json Call(const std::string& method, nlohmann::json arguments) {
    const std::string id = std::to_string(++next_);
    nlohmann::json call{{"id", id}, {"method", method}};
    if (!arguments.is_null()) call["arguments"] = std::move(arguments);
    ui_.SendJson(call);
    for (;;) {
      auto frame = ui_.ReadJson(30s);
      if (!frame) throw std::runtime_error(method + ": no reply");
      if (frame->value("id", "") != id) continue;  // pushed log batches
      if (frame->contains("error")) throw std::runtime_error(method + ": " + frame->at("error").dump());
      return frame->value("result", nlohmann::json());
    }
  }

  fs::path home_;
  zelk::testing::UiPeer ui_;
  pid_t pid_ = -1;
  int next_ = 0;
  bool listening_ = false;
};

struct Sample {
  double rate = 0;      // bytes per second
  double cpuPerGB = 0;  // the core's CPU seconds per 10^9 bytes carried
  double allPerGB = 0;  // the same for the core, the client and the origin together
  double loss = 0;      // UDP only
  // UDP only: the shares of the datagrams sent that the device's ring, the origin's side and
  // the core lost, and the sends refused for a full send buffer (waited out).
  double ringLoss = 0, originLoss = 0, coreLoss = 0, sendBufferErrors = 0;
};

// The CPU seconds of the processes on the path; the core's first.
std::vector<double> CpuOf(const std::vector<pid_t>& pids) {
  std::vector<double> v;
  for (pid_t p : pids) v.push_back(zelk::bench::ProcessCpuSeconds(p));
  return v;
}

template <typename F>
Sample Measured(const std::vector<pid_t>& path, size_t bytes, F transfer) {
  const auto before = CpuOf(path);
  Sample s;
  s.rate = transfer();
  const auto after = CpuOf(path);
  const double gb = static_cast<double>(bytes) / 1e9;
  s.cpuPerGB = (after[0] - before[0]) / gb;
  for (size_t i = 0; i < path.size(); ++i) s.allPerGB += (after[i] - before[i]) / gb;
  return s;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs `f` on a thread that has joined the origin's namespace.
template <typename F>
auto InOrigin(pid_t origin, F f) {
  decltype(f()) out{};
  std::thread([&] {
    int ns = ::open(fmt::format("/proc/{}/ns/net", origin).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) out = f();
    if (ns >= 0) ::close(ns);
  }).join();
  return out;
}

enum Kind { kDown, kUp, kUdp, kKinds };
constexpr const char* kKindName[kKinds] = {"download", "upload", "UDP flood"};
constexpr const char* kKindKey[kKinds] = {"download", "upload", "udp"};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string baseline, only, congestion;  // only: ",label,label," to run some stacks (for a profile)
  std::string kinds = ",download,upload,udp,";
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--baseline" && i + 1 < argc)
      baseline = argv[++i];
    else if (std::string(argv[i]) == "--legs" && i + 1 < argc)
      only = std::string(",") + argv[++i] + ",";
    else if (std::string(argv[i]) == "--kinds" && i + 1 < argc)
      kinds = std::string(",") + argv[++i] + ",";
    else if (std::string(argv[i]) == "--cc" && i + 1 < argc)
      congestion = argv[++i];
    else
      positional.push_back(argv[i]);
  }
  const size_t mib = positional.size() > 0 ? std::strtoul(positional[0].c_str(), nullptr, 10) : 256;
  const int rounds = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 5;
  const size_t datagrams = positional.size() > 2 ? std::strtoul(positional[2].c_str(), nullptr, 10) : 100000;
  constexpr size_t kDatagram = 1200;
  const size_t bytes = mib << 20;
  bool runs[kKinds];
  for (int k = 0; k < kKinds; ++k) runs[k] = kinds.find(fmt::format(",{},", kKindKey[k])) != std::string::npos;
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "skipped: needs root and /dev/net/tun\n");
    return 0;
  }
  // The benchmark's own namespace holds the client and the cores; the origin gets another.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "skipped: no network namespaces\n");
    return 0;
  }
  // The namespaces start with the machine's congestion control. Asked for another, the
  // benchmark's own sockets take it, and so do the core's where the machine allows it as the
  // namespace's default.
  SocketCongestion() = congestion;
  if (!congestion.empty() && !Sh("sysctl -w net.ipv4.tcp_congestion_control=" + congestion))
    std::fprintf(stderr, "the machine does not allow %s as a default: only the clients and the origin use it\n",
                 congestion.c_str());
  Origin origin;
  if (!Sh("ip link set lo up") || !origin.Start(bytes)) {
    std::fprintf(stderr, "failed: origin: %s\n", origin.Failed().c_str());
    return 1;
  }
  const int file = PayloadFile(bytes);
  try {
    // Each core binary under test; a baseline core (an earlier build) runs its legs in the
    // same rounds, labelled with a "base " prefix.
    std::vector<std::pair<std::string, std::unique_ptr<Core>>> cores;
    cores.emplace_back("", std::make_unique<Core>(ZELK_CORE_BINARY, 0));
    if (!baseline.empty()) cores.emplace_back("base ", std::make_unique<Core>(baseline, 1));
    auto chosen = [&](const Leg& leg) {
      return leg.stack && (only.empty() || only.find(fmt::format(",{},", leg.label)) != std::string::npos);
    };
    std::vector<std::string> labels = {"direct"};
    for (const auto& [prefix, core] : cores)
      for (const Leg& leg : kLegs)
        if (chosen(leg)) labels.push_back(prefix + leg.label);
    // samples[kind][label]
    std::map<std::string, std::vector<Sample>> samples[kKinds];
    std::vector<double> ceiling[2];
    auto measure = [&](Core& core, const std::string& label) {
      const std::vector<pid_t> path = {core.Pid(), ::getpid(), origin.Pid()};
      if (runs[kDown]) samples[kDown][label].push_back(Measured(path, bytes, [&] { return Download(bytes); }));
      if (runs[kUp]) samples[kUp][label].push_back(Measured(path, bytes, [&] { return Upload(file, bytes); }));
      if (runs[kUdp]) {
        UdpResult u;
        UdpLoss where;
        Sample us = Measured(path, datagrams * kDatagram, [&] {
          const auto before = ReadUdpDrops(origin.Pid(), kDevice);
          u = UdpFlood(datagrams, kDatagram);
          where = LossBetween(before, ReadUdpDrops(origin.Pid(), kDevice), u.sent, u.received);
          return u.receivedRate;
        });
        us.loss = u.loss;
        us.ringLoss = where.device;
        us.originLoss = where.origin;
        us.coreLoss = where.core;
        us.sendBufferErrors = static_cast<double>(where.sendBufferErrors);
        samples[kUdp][label].push_back(us);
      }
      auto last = [&](Kind k) { return samples[k][label].empty() ? 0.0 : samples[k][label].back().rate / 1e6; };
      const Sample flood = samples[kUdp][label].empty() ? Sample{} : samples[kUdp][label].back();
      std::fprintf(stderr,
                   "%-16s down %7.1f  up %7.1f  udp %7.1f MB/s (loss %.1f%%: ring %.1f%%, core %.1f%%, origin %.1f%%)\n",
                   label.c_str(), last(kDown), last(kUp), last(kUdp), flood.loss * 100, flood.ringLoss * 100,
                   flood.coreLoss * 100, flood.originLoss * 100);
    };
    for (int r = 0; r < rounds; ++r) {
      std::fprintf(stderr, "round %d\n", r + 1);
      if (runs[kDown]) ceiling[kDown].push_back(InOrigin(origin.Pid(), [&] { return Download(bytes); }));
      if (runs[kUp]) ceiling[kUp].push_back(InOrigin(origin.Pid(), [&] { return Upload(file, bytes); }));
      // The direct leg's core runs too (without a TUN), as it would for a user.
      cores[0].second->Apply(kLegs[0]);
      measure(*cores[0].second, "direct");
      for (auto& [prefix, core] : cores) {
        for (const Leg& leg : kLegs) {
          if (!chosen(leg)) continue;
          core->Apply(leg);
          measure(*core, prefix + leg.label);
        }
        core->Apply(kLegs[0]);  // the next core's device takes the same name and table
      }
    }

    // A paced controller (BBR) bounds the direct leg as well: the figures hold for this one only.
    std::string cc;
    std::ifstream("/proc/sys/net/ipv4/tcp_congestion_control") >> cc;
    if (!congestion.empty() && congestion != cc) cc = fmt::format("{} (the core's sockets {})", congestion, cc);
    std::printf("transfers of %zu MiB, UDP floods of %zu x %zu bytes, medians of %d alternating rounds, TCP with %s\n",
                mib, datagrams, kDatagram, rounds, cc.c_str());
    for (int k = 0; k < kKinds; ++k) {
      if (!runs[k]) continue;
      auto med = [&](const std::string& label, auto field) {
        std::vector<double> v;
        for (const auto& s : samples[k][label]) v.push_back(s.*field);
        return Median(v);
      };
      const double direct = med("direct", &Sample::rate);
      double slowest = direct;
      for (const auto& label : labels) slowest = std::min(slowest, med(label, &Sample::rate));
      const double top = k < kUdp ? Median(ceiling[k]) : 0;
      // A ratio needs a reference that is not itself the bottleneck: the direct leg at least
      // 3x the slowest stack, or (when the stacks come close to it) fast on its own account.
      const bool originBound = k < kUdp && direct < 3 * slowest && direct < kFastDirect;
      std::printf("\n%s", kKindName[k]);
      if (k < kUdp) std::printf(" (origin's own ceiling %.0f MB/s)", top / 1e6);
      std::printf("\n  %-16s %10s %12s %14s %13s%s\n", "leg", "MB/s", "ratio", "core CPU s/GB", "all CPU s/GB",
                  k == kUdp ? "    loss    ring    core  origin  sndbuf" : "");
      for (const auto& label : labels) {
        const double rate = med(label, &Sample::rate);
        const std::string ratio = originBound ? "origin-bound" : fmt::format("{:.2f}", direct > 0 ? rate / direct : 0);
        std::printf("  %-16s %10.0f %12s %14.2f %13.2f", label.c_str(), rate / 1e6, ratio.c_str(),
                    med(label, &Sample::cpuPerGB), med(label, &Sample::allPerGB));
        if (k == kUdp)
          std::printf(" %6.1f%% %6.1f%% %6.1f%% %6.1f%% %7.0f", med(label, &Sample::loss) * 100,
                      med(label, &Sample::ringLoss) * 100, med(label, &Sample::coreLoss) * 100,
                      med(label, &Sample::originLoss) * 100, med(label, &Sample::sendBufferErrors));
        std::printf("\n");
      }
      if (k < kUdp && direct < kFastDirect) std::printf("  (the direct leg is below 1.5 GB/s: a loaded machine?)\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
