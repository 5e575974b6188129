// The cost of one connection, in one run: client threads open connections as fast as they can,
// each one HTTP request to a loopback nginx and close, along four paths:
//   direct       straight to nginx (the loop's ceiling)
//   core-socks5  through the real core's mixed port as SOCKS5, the core sending it DIRECT
//   core-http    the same as HTTP CONNECT
//   dante-socks5 through Debian's dante-server as SOCKS5
//   bare-relay   through a relay that only accepts, connects and moves the bytes (bare_relay.h):
//                the rate that any relay reaches here, its own cost aside
// The paths run in alternation, several rounds; the table gives the median connections per
// second and the CPU time (user + system) that the relay and nginx spent per connection, each
// process measured with its descendants (dante forks its workers), and the client threads' own.
// On loopback a sender's system calls run the receiver's side of TCP too, so a client that
// speaks a proxy handshake costs more than one that goes straight to nginx: the sum of the
// three is the whole machine's cost of a connection, and on a machine whose CPUs are all busy
// the ratio of the sums bounds the ratio of the rates. The load average is printed beside the
// figures: the machine may be shared.
//
// Run from the optimised build: build/bench/connection_cost_bench [--rounds N] [--seconds S]
//   [--clients N] [--only PATH] [--log-level L] [--burst N] [--baseline path/to/ZelkCloudCore]
// --only runs one path for the whole time (for perf or strace against the printed pids).
// --baseline runs an earlier build of the core beside this one (paths base-socks5, base-http),
// in the same rounds, with its own burst.
// Then the memory of a burst of idle tunnels (see RunBurst).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bare_relay.h"
#include "bench/plain_socket.h"
#include "bench/proc_usage.h"
#include "bench/ui_call.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/proxy_peers.h"
#include "tests/core/ui_peer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zelk::bench::RecvN;
using zelk::bench::SendAll;

struct Options {
  int rounds = 5;
  double seconds = 2;
  int clients = 4;
  std::string only;
  std::string log_level = "info";
  int burst = 9000;      // tunnels held at once for the memory figures (0: none)
  std::string baseline;  // an earlier core binary measured beside this one
};

// nginx answering every request with a two-byte body, with two workers and no access log.
class Nginx : public zelk::testing::ConfiguredPeer {
 public:
  Nginx() : ConfiguredPeer("nginx-origin") {
    const std::string d = dir_.Path().string();
    std::ofstream(d + "/nginx.conf") << "user root; worker_processes 2; daemon off;\n"
                                     << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
                                     << "worker_rlimit_nofile 20000;\nevents { worker_connections 10000; }\n"
                                     << "http { access_log off; client_header_timeout 300s;\n"
                                     << "server { listen 127.0.0.1:" << port_ << " backlog=4096;\n"
                                     << "  location / { return 200 \"x\\n\"; } } }\n";
    Start({"/usr/sbin/nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"});
  }
};

// The real core, started as the UI starts it, with a mixed port and every connection DIRECT.
// A thread reads what the core pushes (the request events among it), as the UI would.
class Core {
 public:
  Core(const fs::path& home, const std::string& log_level, const std::string& binary = "")
      : port_(zelk::testing::FreeLoopbackPort()) {
    std::ofstream(home / "config.yaml") << "mixed-port: " << port_ << "\nallow-lan: false\nmode: rule\n"
                                        << "log-level: " << log_level << "\nipv6: false\n"
                                        << "geo-auto-update: false\nrules:\n  - MATCH,DIRECT\n";
    process_ = std::make_unique<zelk::testing::CoreProcess>(std::vector<std::string>{ui_.Address()},
                                                            std::vector<std::string>{}, binary);
    if (!ui_.Accept(10s)) throw std::runtime_error("the core did not connect");
    Call("1", "initVorta", {{"home-dir", home.string()}, {"version", 1}});
    auto applied = Call("2", "setupConfig", nlohmann::json::object());
    if (applied.is_string() && !applied.get<std::string>().empty()) {
      throw std::runtime_error("setupConfig: " + applied.get<std::string>());
    }
    Call("3", "startListener", nlohmann::json::object());
    if (!zelk::testing::WaitTcpListening(port_)) throw std::runtime_error("the mixed port did not open");
    reader_ = std::thread([this] {
      while (!stop_ && ui_.ReadFrame(200ms).has_value()) ++frames_;
      while (!stop_) {
        if (ui_.ReadFrame(200ms)) ++frames_;
      }
    });
  }
  ~Core() {
    stop_ = true;
    reader_.join();
    ui_.CloseConnection();
    process_->Wait(5s);
  }
  int Port() const { return port_; }
  pid_t Pid() const { return process_->pid(); }
  long Frames() const { return frames_; }
  // Sends forceGc without waiting for its answer (the reader thread takes it with the rest).
  void ForceGc() { ui_.SendJson({{"id", "gc"}, {"method", "forceGc"}, {"arguments", nullptr}}); }

 private:
  nlohmann::json Call(const std::string& id, const std::string& method, nlohmann::json arguments) {
    return zelk::bench::CallCore(ui_, id, method, std::move(arguments));
  }

  int port_;
  zelk::testing::UiPeer ui_;
  std::unique_ptr<zelk::testing::CoreProcess> process_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<long> frames_{0};
};

enum class Kind { kDirect, kSocks5, kHttpConnect };

struct Path {
  std::string name;
  Kind kind;
  int port = 0;      // where the client connects
  pid_t relay = -1;  // whose CPU time is the relay's (-1: none)
};

// An HTTP CONNECT to the loopback origin through the proxy on fd; true on a 200 reply. The
// reply is read as a client reads it, in blocks: nothing can follow its head before the
// request is sent (nginx speaks second), so a byte past the head is a failure.
bool HttpConnect(int fd, uint16_t origin) {
  const std::string target = "127.0.0.1:" + std::to_string(origin);
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  bool ok = SendAll(fd, req.data(), req.size());
  std::string head;
  char buf[512];
  size_t end = std::string::npos;
  while (ok && end == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ok = n > 0;
    if (ok) head.append(buf, size_t(n));
    end = head.find("\r\n\r\n");
  }
  return ok && end + 4 == head.size() && head.starts_with("HTTP/1.1 200");
}

// One connection: the request and its whole reply, then a close. True when the reply was
// nginx's 200.
bool OneConnection(const Path& path, uint16_t origin) {
  int fd = zelk::bench::DialLoopback(uint16_t(path.port));
  if (fd < 0) return false;
  bool ok = true;
  if (path.kind == Kind::kSocks5) {
    ok = zelk::bench::Socks5Connect(fd, origin);
  } else if (path.kind == Kind::kHttpConnect) {
    ok = HttpConnect(fd, origin);
  }
  static constexpr char kRequest[] = "GET / HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
  ok = ok && SendAll(fd, kRequest, sizeof kRequest - 1);
  char buf[1024];
  size_t got = 0;
  bool status = false;
  for (ssize_t r; ok && (r = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    if (got == 0) status = r >= 12 && std::memcmp(buf, "HTTP/1.1 200", 12) == 0;
    got += size_t(r);
  }
  // The reply ended with the origin's close: ours may reset, no TIME_WAIT is left on the
  // client's ports.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  return ok && status;
}

struct Round {
  double per_second = 0;
  double relay_us = 0;   // relay CPU per connection
  double origin_us = 0;  // nginx CPU per connection
  double client_us = 0;  // the client threads' own CPU per connection
  long failed = 0;
  long ok = 0;
};

// The calling thread's CPU time (user + system), in seconds.
double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

Round RunRound(const Path& path, const Nginx& nginx, const Options& opt, double seconds) {
  std::atomic<long> ok{0}, failed{0};
  std::vector<double> client_cpu(size_t(opt.clients), 0.0);
  const double relay0 = path.relay > 0 ? zelk::bench::ProcessTreeCpuSeconds(path.relay) : 0;
  const double origin0 = zelk::bench::ProcessTreeCpuSeconds(nginx.Pid());
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> clients;
  for (int i = 0; i < opt.clients; ++i) {
    clients.emplace_back([&, i] {
      const double cpu0 = ThreadCpuSeconds();
      while (Clock::now() < until) {
        if (OneConnection(path, uint16_t(nginx.Port()))) {
          ++ok;
        } else {
          ++failed;
        }
      }
      client_cpu[size_t(i)] = ThreadCpuSeconds() - cpu0;
    });
  }
  for (auto& t : clients) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Round r;
  r.failed = failed;
  r.ok = ok;
  r.per_second = double(ok) / elapsed;
  const double n = std::max(1.0, double(ok));
  if (path.relay > 0) r.relay_us = (zelk::bench::ProcessTreeCpuSeconds(path.relay) - relay0) / n * 1e6;
  r.origin_us = (zelk::bench::ProcessTreeCpuSeconds(nginx.Pid()) - origin0) / n * 1e6;
  double clients_cpu = 0;
  for (double c : client_cpu) clients_cpu += c;
  r.client_us = clients_cpu / n * 1e6;
  return r;
}

// Memory of the core around a burst of idle relayed tunnels: n SOCKS5 or HTTP CONNECT
// connections through the core to nginx, held open without a request (nginx waits for one),
// then all reset at once.
// Prints the resident set at start, with the tunnels open (and per tunnel), and how it falls
// after they close: the core gives memory back by itself (no forceGc call).
void RunBurst(const std::string& name, Kind kind, Core& core, const Nginx& nginx, int n, double start_kib) {
  std::vector<int> held;
  held.reserve(size_t(n));
  const double before = zelk::bench::ResidentKiB(core.Pid());
  long failed = 0;
  for (int i = 0; i < n; ++i) {
    int fd = zelk::bench::DialLoopback(uint16_t(core.Port()));
    const auto origin = uint16_t(nginx.Port());
    if (fd >= 0 && (kind == Kind::kSocks5 ? zelk::bench::Socks5Connect(fd, origin) : HttpConnect(fd, origin))) {
      held.push_back(fd);
    } else {
      ++failed;
      if (fd >= 0) ::close(fd);
    }
  }
  // The core's side of the last tunnels may still be settling: the peak is read a moment on.
  std::this_thread::sleep_for(500ms);
  const double peak = zelk::bench::ResidentKiB(core.Pid());
  for (int fd : held) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  const auto closed = Clock::now();
  double after = peak;
  double settled_s = -1;
  while (Clock::now() - closed < 15s) {
    std::this_thread::sleep_for(100ms);
    after = zelk::bench::ResidentKiB(core.Pid());
    if (after <= 2 * start_kib && settled_s < 0) {
      settled_s = std::chrono::duration<double>(Clock::now() - closed).count();
    }
  }
  std::printf(
      "%s %s: burst of %zu idle tunnels (%ld failed): core resident %.0f KiB at start, %.0f before the "
      "burst, %.0f held (%.1f KiB per tunnel), %.0f 15 s after closing (%.2fx start)",
      name.c_str(), kind == Kind::kSocks5 ? "SOCKS5" : "HTTP CONNECT", held.size(), failed, start_kib, before, peak,
      held.empty() ? 0.0 : (peak - before) / double(held.size()), after, after / start_kib);
  if (settled_s >= 0) {
    std::printf("; within 2x of start after %.1f s\n", settled_s);
  } else {
    std::printf("; NOT within 2x of start\n");
  }
  // What the UI's forceGc call frees beyond that, for comparison.
  core.ForceGc();
  std::this_thread::sleep_for(500ms);
  std::printf("after forceGc: %.0f KiB\n", zelk::bench::ResidentKiB(core.Pid()));
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool ParseOptions(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--rounds" && has_value) {
      opt.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--seconds" && has_value) {
      opt.seconds = std::max(0.2, std::atof(argv[++i]));
    } else if (a == "--clients" && has_value) {
      opt.clients = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && has_value) {
      opt.only = argv[++i];
    } else if (a == "--log-level" && has_value) {
      opt.log_level = argv[++i];
    } else if (a == "--burst" && has_value) {
      opt.burst = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--baseline" && has_value) {
      opt.baseline = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--rounds N] [--seconds S] [--clients N] [--only PATH] [--log-level L] "
                   "[--burst N] [--baseline CORE]\n",
                   argv[0]);
      return false;
    }
  }
  return true;
}

// The bare relay in a process of its own, this program started again as one, so that its CPU
// time is its own.
std::unique_ptr<zelk::testing::PeerProcess> StartBareRelay(uint16_t port, uint16_t origin) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto relay = std::make_unique<zelk::testing::PeerProcess>(
      std::vector<std::string>{self, "--bare-relay", std::to_string(port), std::to_string(origin)});
  if (!relay->Started() || !zelk::testing::WaitTcpListening(port)) return nullptr;
  return relay;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--bare-relay") {
    zelk::bench::RunBareRelay(uint16_t(std::atoi(argv[2])), uint16_t(std::atoi(argv[3])));
    return 1;
  }
  Options opt;
  if (!ParseOptions(argc, argv, opt)) return 2;
  if (!zelk::testing::HaveProgram("/usr/sbin/nginx")) {
    std::fprintf(stderr, "nginx is not installed\n");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("connection-cost-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  int status = 0;
  try {
    Nginx nginx;
    if (!nginx.Ready()) throw std::runtime_error("nginx did not start");
    Core core(dir / "home", opt.log_level);
    const double start_kib = zelk::bench::ResidentKiB(core.Pid());
    std::unique_ptr<Core> base;
    double base_start_kib = 0;
    if (!opt.baseline.empty()) {
      fs::create_directories(dir / "base-home");
      base = std::make_unique<Core>(dir / "base-home", opt.log_level, opt.baseline);
      base_start_kib = zelk::bench::ResidentKiB(base->Pid());
    }
    std::unique_ptr<zelk::testing::DanteServer> dante;
    if (zelk::testing::HaveProgram(zelk::testing::kDanted)) {
      dante = std::make_unique<zelk::testing::DanteServer>();
      if (!dante->Ready()) dante.reset();
    }
    const uint16_t bare_port = uint16_t(zelk::testing::FreeLoopbackPort());
    auto bare = StartBareRelay(bare_port, uint16_t(nginx.Port()));
    if (!bare) throw std::runtime_error("the bare relay did not start");
    std::vector<Path> paths = {{"direct", Kind::kDirect, nginx.Port(), -1},
                               {"bare-relay", Kind::kDirect, bare_port, bare->Pid()},
                               {"core-socks5", Kind::kSocks5, core.Port(), core.Pid()},
                               {"core-http", Kind::kHttpConnect, core.Port(), core.Pid()}};
    if (base) {
      paths.push_back({"base-socks5", Kind::kSocks5, base->Port(), base->Pid()});
      paths.push_back({"base-http", Kind::kHttpConnect, base->Port(), base->Pid()});
    }
    if (dante) paths.push_back({"dante-socks5", Kind::kSocks5, dante->Port(), dante->Pid()});
    std::printf("pids: nginx %d, core %d, dante %d, bare relay %d; %d clients, %d rounds of %.1f s; log-level %s\n",
                nginx.Pid(), core.Pid(), dante ? dante->Pid() : -1, bare->Pid(), opt.clients, opt.rounds, opt.seconds,
                opt.log_level.c_str());
    std::printf("load average before: %s\n", zelk::bench::LoadAverage().c_str());
    std::fflush(stdout);
    if (!opt.only.empty()) {
      auto it = std::find_if(paths.begin(), paths.end(), [&](const Path& p) { return p.name == opt.only; });
      if (it == paths.end()) throw std::runtime_error("no path " + opt.only);
      paths = {*it};
      // No warm-up, and time to attach a profiler or strace to the printed pids: what they
      // count is the rounds' connections alone.
      std::this_thread::sleep_for(3s);
    } else {
      // A short warm-up of every path, so the first round pays no start-up cost.
      for (const auto& p : paths) (void)RunRound(p, nginx, opt, 0.3);
    }
    std::map<std::string, std::vector<Round>> rounds;
    for (int r = 0; r < opt.rounds; ++r) {
      // Alternate the order, so no path always follows the same one.
      for (size_t i = 0; i < paths.size(); ++i) {
        const Path& p = paths[r % 2 ? paths.size() - 1 - i : i];
        rounds[p.name].push_back(RunRound(p, nginx, opt, opt.seconds));
      }
    }
    std::printf("load average after:  %s\n", zelk::bench::LoadAverage().c_str());
    std::printf("%-13s %10s %12s %12s %12s %12s %8s %8s\n", "path", "conn/s", "relay us/c", "nginx us/c", "client us/c",
                "all us/c", "failed", "total");
    std::map<std::string, double> rate, cpu, whole;
    for (const auto& p : paths) {
      std::vector<double> per_second, relay, origin, client, all;
      long failed = 0, total = 0;
      for (const auto& r : rounds[p.name]) {
        total += r.ok;
        per_second.push_back(r.per_second);
        relay.push_back(r.relay_us);
        origin.push_back(r.origin_us);
        client.push_back(r.client_us);
        all.push_back(r.relay_us + r.origin_us + r.client_us);
        failed += r.failed;
      }
      rate[p.name] = Median(per_second);
      cpu[p.name] = Median(relay);
      whole[p.name] = Median(all);
      std::printf("%-13s %10.0f %12.1f %12.1f %12.1f %12.1f %8ld %8ld\n", p.name.c_str(), rate[p.name], cpu[p.name],
                  Median(origin), Median(client), whole[p.name], failed, total);
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    if (rate.count("direct")) {
      for (const char* n : {"bare-relay", "core-socks5", "core-http", "base-socks5", "base-http", "dante-socks5"}) {
        if (!rate.count(n)) continue;
        // What the same clients and nginx would cost with a relay of no CPU at all: the rate
        // ratio that such a relay reaches when the CPUs are the bound.
        const double free_relay = whole[n] - cpu[n];
        std::printf(
            "%s / direct conn/s: %.2fx (whole machine's CPU per connection direct / this path %.2fx; "
            "with a relay of no cost %.2fx)\n",
            n, ratio(rate[n], rate["direct"]), ratio(whole["direct"], whole[n]), ratio(whole["direct"], free_relay));
      }
    }
    if (rate.count("bare-relay")) {
      // The share of what a relay can reach here that each one reaches.
      for (const char* n : {"core-socks5", "core-http", "base-socks5", "base-http", "dante-socks5"}) {
        if (rate.count(n)) std::printf("%s / bare-relay conn/s: %.2fx\n", n, ratio(rate[n], rate["bare-relay"]));
      }
    }
    if (cpu.count("dante-socks5")) {
      for (const char* n : {"core-socks5", "core-http", "base-socks5", "base-http"}) {
        if (cpu.count(n)) std::printf("%s / dante CPU per connection: %.2fx\n", n, ratio(cpu[n], cpu["dante-socks5"]));
      }
    }
    std::printf("frames pushed to the UI: %ld\n", core.Frames());
    for (const auto& [mine, theirs] : {std::pair{"core-socks5", "base-socks5"}, std::pair{"core-http", "base-http"}}) {
      if (rate.count(theirs)) {
        std::printf("%s / %s: conn/s %.2fx, CPU per connection %.2fx\n", mine, theirs, ratio(rate[mine], rate[theirs]),
                    ratio(cpu[mine], cpu[theirs]));
      }
    }
    if (opt.burst > 0) {
      // Each burst measures from its own start: the SOCKS5 one first, as before.
      for (const Kind kind : {Kind::kSocks5, Kind::kHttpConnect}) {
        if (base) RunBurst("base", kind, *base, nginx, opt.burst, base_start_kib);
        RunBurst("core", kind, core, nginx, opt.burst, start_kib);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "connection_cost_bench: %s\n", e.what());
    status = 1;
  }
  fs::remove_all(dir);
  return status;
}
