#include "bench/client_compare.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "bench/plain_socket.h"
#include "bench/proc_usage.h"
#include "kernel/adapter/parser.h"
#include "kernel/common/log/log.h"
#include "kernel/common/net/relay.h"
#include "kernel/common/netio/fd_limit.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/structure/value.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"

namespace zelk::bench {
namespace {

using Clock = std::chrono::steady_clock;

// One comparison: our client and the peer's, the servers' processes (for their CPU time),
// and the target both reach.
struct Comparison {
  std::string title;
  ClientEntry ours, peer;
  std::vector<pid_t> servers;
  int target_port = 0;
  // What the entries' pid is and what their far side is, for the column heads.
  std::string measured = "client", other = "server";
};

const std::vector<pid_t>& OthersOf(const Comparison& c, const ClientEntry& e) {
  return e.others.empty() ? c.servers : e.others;
}

// ---- plain sockets of the driver and the target -------------------------------------------

constexpr size_t kChunk = 256 * 1024;

// Receives and drops n bytes. MSG_TRUNC discards a TCP socket's bytes without copying them out, so
// the sink costs little beside the path it measures.
bool Drain(int fd, size_t n, std::vector<char>& buf) {
  while (n > 0) {
    ssize_t r = ::recv(fd, buf.data(), std::min(n, buf.size()), MSG_TRUNC);
    if (r <= 0) return false;
    n -= size_t(r);
  }
  return true;
}

// The bytes every source sends: one file in memory, sent by sendfile(2) so that a source hands
// pages to its socket instead of copying them in, as a file server would.
int SourceFile() {
  static const int fd = [] {
    int f = ::memfd_create("bench-source", MFD_CLOEXEC);
    std::vector<char> fill(kChunk, 's');
    if (f < 0 || ::write(f, fill.data(), fill.size()) != ssize_t(fill.size())) std::abort();
    return f;
  }();
  return fd;
}

bool Source(int fd, size_t n) {
  while (n > 0) {
    off_t at = 0;
    ssize_t w = ::sendfile(fd, SourceFile(), &at, std::min(n, kChunk));
    if (w <= 0) return false;
    n -= size_t(w);
  }
  return true;
}

// The target's commands: one byte and a 64-bit big-endian count. A held connection is answered
// with one byte, so that the driver knows the whole path served it; kHeld answers with the
// number of held connections still open at the target (count ignored), as 8 bytes.
enum class Command : char { kUpload = 'U', kDownload = 'D', kHold = 'H', kHeld = 'C' };
constexpr char kHoldAnswer = 'h';
constexpr size_t kCommandSize = 9;
// A thread this busy (share of one core, median of the rounds) bounds the path it serves.
constexpr double kThreadBound = 0.9;

std::array<char, kCommandSize> EncodeCommand(Command c, uint64_t n) {
  std::array<char, kCommandSize> out{};
  out[0] = char(c);
  for (int i = 0; i < 8; ++i) out[size_t(1 + i)] = char(n >> (56 - 8 * i));
  return out;
}

// ---- the target role -------------------------------------------------------------------

// Held connections open at the target: each one's path (clients and servers in between) still
// holds it until this falls.
std::atomic<int64_t>& HeldCount() {
  static std::atomic<int64_t> held{0};
  return held;
}

void ServeTarget(int fd) {
  std::array<char, kCommandSize> cmd;
  if (!RecvN(fd, cmd.data(), cmd.size())) {
    ::close(fd);
    return;
  }
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = n << 8 | uint8_t(cmd[size_t(1 + i)]);
  std::vector<char> buf;
  switch (Command(cmd[0])) {
    case Command::kUpload:
      buf.resize(kChunk);
      if (Drain(fd, n, buf)) (void)SendAll(fd, "k", 1);
      break;
    case Command::kDownload:
      if (Source(fd, n)) ::shutdown(fd, SHUT_WR);
      break;
    case Command::kHold:
      HeldCount().fetch_add(1);
      (void)SendAll(fd, &kHoldAnswer, 1);
      break;
    case Command::kHeld: {
      auto out = EncodeCommand(Command::kHeld, uint64_t(HeldCount().load()));
      (void)SendAll(fd, out.data() + 1, 8);
      break;
    }
  }
  // Until the driver closes: the last bytes are not cut off by a reset, and a held connection
  // ends with the driver's end, so that the servers in between do not keep it (and its
  // descriptors) for the rest of the run.
  char c;
  while (::recv(fd, &c, 1, 0) > 0) {
  }
  ::close(fd);
  if (Command(cmd[0]) == Command::kHold) HeldCount().fetch_sub(1);
}

int RunTarget(int port) {
  uint16_t at = uint16_t(port);
  int ln = ListenLoopback(at);
  if (ln < 0) return 1;
  for (;;) {
    int fd = ::accept(ln, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([fd] { ServeTarget(fd); }).detach();
  }
}

// ---- the relay role: our client ---------------------------------------------------------

netio::Task<void> RelayOne(api::ProxyPtr proxy, netio::ConnPtr in, int target_port) {
  auto md = std::make_shared<api::Metadata>();
  md->NetWork = api::NetWork::TCP;
  md->DstIP = *netio::ParseAddrPort("tcp", "127.0.0.1:0")->ip;
  md->DstPort = uint16_t(target_port);
  auto out = co_await proxy->DialContext(Context::Background(), md);
  if (!out) {
    std::fprintf(stderr, "relay: dial: %s\n", out.error().Message().c_str());
    (void)in->Close();
    co_return;
  }
  co_await net::Relay(in, *out);
}

netio::Task<void> AcceptAll(std::shared_ptr<netio::TcpListener> ln, api::ProxyPtr proxy, int target_port) {
  for (;;) {
    auto a = co_await ln->Accept();
    if (!a) co_return;
    boost::asio::co_spawn(a->executor, RelayOne(proxy, a->conn, target_port), boost::asio::detached);
  }
}

int RunRelay(int listen_port, int target_port, const std::string& entry, unsigned threads) {
  (void)netio::RaiseOpenFileLimit();
  log::SetLevel(log::LogLevel::Error);
  auto v = structure::ParseYaml(entry);
  if (!v || !v->IsMap()) {
    std::fprintf(stderr, "relay: bad entry: %s\n", entry.c_str());
    return 1;
  }
  auto proxy = adapter::ParseProxy(v->AsMap());
  if (!proxy) {
    std::fprintf(stderr, "relay: %s\n", proxy.error().Message().c_str());
    return 1;
  }
  Runtime rt(threads);
  auto strand = rt.MakeStrand();
  auto ln = netio::ListenTCP(strand, *netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(listen_port)));
  if (!ln) return 1;
  boost::asio::co_spawn(strand, AcceptAll(*ln, *proxy, target_port), boost::asio::detached);
  rt.Start();
  for (;;) ::pause();
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// ---- process figures ----------------------------------------------------------------------

// ---- the driver ---------------------------------------------------------------------------

}  // namespace

int ClientEntry::PortFor(int connection) const {
  const size_t n = 1 + more_ports.size();
  const size_t at = size_t(connection) % n;
  return at == 0 ? port : more_ports[at - 1];
}

namespace {

struct Sample {
  double secs = -1;
  double client_cpu = 0;
  double server_cpu = 0;
  size_t bytes = 0;
  // The measured process's largest resident set seen during the run, and its anonymous part
  // (what the process holds of its own, not the shared pages of its program and libraries).
  double peak_kib = 0, peak_anon_kib = 0;
  // The share of a core the busiest thread of the client, and of the servers, used: a path
  // whose one stream runs on one thread is bound by a thread near 1.
  double client_thread = 0, server_thread = 0;
};

// Per-thread CPU times of several processes, for their busiest thread over a run.
std::vector<std::map<pid_t, double>> ThreadTimes(const std::vector<pid_t>& pids) {
  std::vector<std::map<pid_t, double>> out;
  for (pid_t p : pids) out.push_back(ThreadCpuSeconds(p));
  return out;
}

double BusiestOf(const std::vector<std::map<pid_t, double>>& before, const std::vector<pid_t>& pids, double secs) {
  double most = 0;
  for (size_t i = 0; i < pids.size() && i < before.size(); ++i)
    most = std::max(most, BusiestThread(before[i], ThreadCpuSeconds(pids[i]), secs));
  return most;
}

int OpenThrough(const ClientEntry& e, int target_port, int connection) {
  int fd = DialLoopback(uint16_t(e.PortFor(connection)));
  if (fd < 0) return -1;
  if (e.socks && !Socks5Connect(fd, uint16_t(target_port))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

double ServersCpu(const std::vector<pid_t>& servers) {
  double sum = 0;
  for (pid_t p : servers) sum += ProcessCpuSeconds(p);
  return sum;
}

// One run: `streams` connections at once, together moving `bytes` in one direction.
Sample Transfer(const Comparison& c, const ClientEntry& e, bool upload, int streams, size_t bytes) {
  size_t each = bytes / size_t(streams);
  std::latch ready(streams + 1), go(1);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&, i] {
      int fd = OpenThrough(e, c.target_port, i);
      ready.count_down();
      go.wait();
      bool ok = fd >= 0;
      auto cmd = EncodeCommand(upload ? Command::kUpload : Command::kDownload, each);
      ok = ok && SendAll(fd, cmd.data(), cmd.size());
      if (upload) {
        char ack;
        ok = ok && Source(fd, each) && RecvN(fd, &ack, 1);
      } else {
        std::vector<char> buf(kChunk);
        ok = ok && Drain(fd, each, buf);
      }
      if (!ok) ++failed;
      if (fd >= 0) ::close(fd);
    });
  }
  ready.arrive_and_wait();
  Sample s;
  double client0 = ProcessCpuSeconds(e.pid), server0 = ServersCpu(OthersOf(c, e));
  const std::vector<pid_t> client_pids = e.pid > 0 ? std::vector<pid_t>{e.pid} : std::vector<pid_t>{};
  auto client_threads0 = ThreadTimes(client_pids), server_threads0 = ThreadTimes(OthersOf(c, e));
  std::atomic<bool> done{false};
  // Reading the resident set costs the measured process nothing; 10 ms catches a peak of
  // buffers that the transfer holds for its whole run.
  std::thread sampler([&] {
    while (!done.load()) {
      s.peak_kib = std::max(s.peak_kib, ResidentKiB(e.pid));
      s.peak_anon_kib = std::max(s.peak_anon_kib, StatusKiB(e.pid, "RssAnon:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto start = Clock::now();
  go.count_down();
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();
  s.client_thread = BusiestOf(client_threads0, client_pids, secs);
  s.server_thread = BusiestOf(server_threads0, OthersOf(c, e), secs);
  s.client_cpu = ProcessCpuSeconds(e.pid) - client0;
  s.server_cpu = ServersCpu(OthersOf(c, e)) - server0;
  s.bytes = each * size_t(streams);
  if (failed == 0) s.secs = secs;
  return s;
}

// Connections held open at the target now, asked straight of it; -1 when it does not answer.
int64_t HeldAtTarget(int target_port) {
  int fd = DialLoopback(uint16_t(target_port));
  if (fd < 0) return -1;
  auto ask = EncodeCommand(Command::kHeld, 0);
  std::array<char, 8> got{};
  const bool ok = SendAll(fd, ask.data(), ask.size()) && RecvN(fd, got.data(), got.size());
  ::close(fd);
  if (!ok) return -1;
  int64_t n = 0;
  for (char b : got) n = n << 8 | uint8_t(b);
  return n;
}

// Waits until the target holds no connection: every process on the paths has let the held ones
// go (a client that closes late, v2ray's among them, included), so none of them is still freeing
// memory of an earlier run while another is measured. False when that takes longer than 30 s.
bool WaitTargetIdle(int target_port) {
  const auto until = Clock::now() + std::chrono::seconds(30);
  int64_t held = HeldAtTarget(target_port);
  while (held != 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held = HeldAtTarget(target_port);
  }
  if (held != 0) std::printf("(the target still holds %lld connections after 30 s)\n", static_cast<long long>(held));
  return held == 0;
}

// Waits until the process's resident set has stopped falling: our core hands a burst's memory
// back a second or two after its connections end (a tick after their count falls), so a run
// measured before that would count the release of the one before it. Gives up after 15 s (a
// process that keeps shrinking, a garbage collector's scavenger, is then measured as it is).
void WaitResidentSettled(pid_t pid) {
  constexpr double kSettledKiB = 256;
  const auto until = Clock::now() + std::chrono::seconds(15);
  double last = ResidentKiB(pid);
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double now = ResidentKiB(pid);
    if (last - now < kSettledKiB) return;
    last = now;
  }
}

// What one memory run saw: the resident memory the measured process added per 1,000 open
// connections that the whole path served, and how many of those asked for it served.
struct MemoryRun {
  double kib_per_1000 = 0;
  int served = 0;
  int asked = 0;
  bool Complete() const { return asked > 0 && served == asked; }
};

// Whether the target's answer to a held connection came back: a path that refused the connection
// (a proxy's dial that failed, say) closes it instead.
bool HoldAnswered(int fd) {
  const timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char c = 0;
  return RecvN(fd, &c, 1) && c == kHoldAnswer;
}

// Resident memory the measured process adds per 1,000 open connections, each of which the target
// answered (so every request went through) and which wait for more.
MemoryRun MemoryPer1000(const Comparison& c, const ClientEntry& e) {
  constexpr int kConns = 1000;
  MemoryRun run;
  run.asked = kConns;
  // Every connection of the runs before gone from every process on the paths, and their memory
  // given back, before anything is counted.
  (void)WaitTargetIdle(c.target_port);
  WaitResidentSettled(e.pid);
  auto hold = EncodeCommand(Command::kHold, 0);
  std::vector<int> fds;
  auto open_one = [&] {
    int fd = OpenThrough(e, c.target_port, int(fds.size()));
    if (fd < 0) return false;
    fds.push_back(fd);
    return SendAll(fd, hold.data(), hold.size());
  };
  // One connection first, so one-time set-up (TLS contexts, pools) is not counted.
  if (!open_one() || !HoldAnswered(fds.back())) {
    for (int fd : fds) ::close(fd);
    return run;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double before = ResidentKiB(e.pid);
  for (int i = 0; i < kConns; ++i) (void)open_one();
  for (size_t i = 1; i < fds.size(); ++i) run.served += HoldAnswered(fds[i]) ? 1 : 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double after = ResidentKiB(e.pid);
  for (int fd : fds) ::close(fd);
  (void)WaitTargetIdle(c.target_port);
  if (run.served > 0) run.kib_per_1000 = (after - before) * 1000.0 / run.served;
  return run;
}

std::string MemoryText(const MemoryRun& r) {
  if (r.Complete()) return fmt::format("{:.0f}", r.kib_per_1000);
  return fmt::format("{:.0f} ({} of {} served)", r.kib_per_1000, r.served, r.asked);
}

struct Series {
  std::vector<double> mibs;
  std::vector<double> peaks, anon_peaks;
  std::vector<double> client_threads, server_threads;
  double client_cpu = 0, server_cpu = 0, secs = 0;
  size_t bytes = 0;
  bool failed = false;
  void Add(const Sample& s) {
    if (s.secs <= 0) {
      failed = true;
      return;
    }
    mibs.push_back(double(s.bytes) / s.secs / double(1 << 20));
    peaks.push_back(s.peak_kib / 1024);
    anon_peaks.push_back(s.peak_anon_kib / 1024);
    client_threads.push_back(s.client_thread);
    server_threads.push_back(s.server_thread);
    client_cpu += s.client_cpu;
    server_cpu += s.server_cpu;
    secs += s.secs;
    bytes += s.bytes;
  }
  static double MedianOf(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  double Median() const { return MedianOf(mibs); }
  double Min() const { return mibs.empty() ? 0 : *std::min_element(mibs.begin(), mibs.end()); }
  double Max() const { return mibs.empty() ? 0 : *std::max_element(mibs.begin(), mibs.end()); }
  double ClientThread() const { return MedianOf(client_threads); }
  double ServerThread() const { return MedianOf(server_threads); }
  double PeakMiB() const { return MedianOf(peaks); }
  double AnonPeakMiB() const { return MedianOf(anon_peaks); }
  double PerGiB(double cpu) const { return bytes ? cpu * double(1u << 30) / double(bytes) : 0; }
};

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

// This program again as the traffic target, listening on port.
std::unique_ptr<testing::PeerProcess> StartTarget(int port) {
  auto p =
      std::make_unique<testing::PeerProcess>(std::vector<std::string>{SelfPath(), "--target", std::to_string(port)});
  return zelk::testing::WaitTcpListening(port) ? std::move(p) : nullptr;
}

int HandleRoles(int argc, char** argv, Plan& plan) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--target" && args.size() == 2) return RunTarget(std::stoi(args[1]));
  if (!args.empty() && args[0] == "--relay" && args.size() == 5)
    return RunRelay(std::stoi(args[1]), std::stoi(args[2]), args[3], unsigned(std::stoi(args[4])));
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--bytes" && i + 1 < args.size()) {
      plan.bytes = size_t(std::stoul(args[++i])) << 20;
    } else if (args[i] == "--rounds" && i + 1 < args.size()) {
      plan.rounds = std::max(1, std::stoi(args[++i]));
    } else if (args[i] == "--streams" && i + 1 < args.size()) {
      plan.streams.clear();
      std::istringstream in(args[++i]);
      for (std::string s; std::getline(in, s, ',');) plan.streams.push_back(std::max(1, std::stoi(s)));
    } else if (args[i] == "--relay-threads" && i + 1 < args.size()) {
      plan.relay_threads = unsigned(std::max(0, std::stoi(args[++i])));
    } else if (args[i] == "--upload-only") {
      plan.download = false;
    } else if (args[i] == "--download-only") {
      plan.upload = false;
    } else if (args[i] == "--servers" && i + 1 < args.size()) {
      plan.servers = std::max(1, std::stoi(args[++i]));
    } else if (args[i] == "--clients" && i + 1 < args.size()) {
      plan.clients = std::max(1, std::stoi(args[++i]));
    } else if (args[i] == "--no-memory") {
      plan.memory = false;
    } else if (args[i] == "--measured-cpus" && i + 1 < args.size()) {
      std::istringstream in(args[++i]);
      for (std::string s; std::getline(in, s, ',');) plan.measured_cpus.push_back(std::stoi(s));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--bytes MiB] [--rounds N] [--streams 1,4,16] [--relay-threads N] [--servers N]\n"
                   "          [--clients N] [--measured-cpus a,b] [--upload-only | --download-only] [--no-memory]\n",
                   argv[0]);
      return 2;
    }
  }
  // Enough descriptors for the memory runs, for this process and the clients it starts.
  (void)netio::RaiseOpenFileLimit();
  return -1;
}

// Every thread of a process onto the measured CPUs; threads it starts later inherit them.
void PinMeasured(pid_t pid, const Plan& plan) {
  if (plan.measured_cpus.empty() || pid <= 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : plan.measured_cpus) CPU_SET(cpu, &set);
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    if (::sched_setaffinity(pid_t(std::stol(t.path().filename().string())), sizeof set, &set) != 0)
      std::fprintf(stderr, "cannot pin %d to the measured CPUs: %s\n", pid, std::strerror(errno));
}

}  // namespace

StartOnMeasured::StartOnMeasured(const Plan& plan) {
  if (plan.measured_cpus.empty() || ::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : plan.measured_cpus) CPU_SET(cpu, &set);
  switched_ = ::sched_setaffinity(0, sizeof set, &set) == 0;
}

StartOnMeasured::~StartOnMeasured() {
  if (switched_) ::sched_setaffinity(0, sizeof saved_, &saved_);
}

namespace {

// This process (and all it starts from now on) off the measured CPUs.
bool KeepOffMeasured(const Plan& plan) {
  if (plan.measured_cpus.empty()) return true;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return false;
  for (int cpu : plan.measured_cpus) CPU_CLR(cpu, &set);
  if (CPU_COUNT(&set) == 0) {
    std::fprintf(stderr, "--measured-cpus leaves no CPU for the rest\n");
    return false;
  }
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

std::string CpuList(const std::vector<int>& cpus) {
  std::string out;
  for (int cpu : cpus) out += (out.empty() ? "" : ",") + std::to_string(cpu);
  return out;
}

void RunComparison(const Comparison& c, const Plan& plan) {
  PinMeasured(c.ours.pid, plan);
  PinMeasured(c.peer.pid, plan);
  std::printf("\n== %s ==\n", c.title.c_str());
  if (!plan.measured_cpus.empty())
    std::printf("measured processes on CPUs %s alone; driver, target and %ss on the others\n",
                CpuList(plan.measured_cpus).c_str(), c.other.c_str());
  std::printf("ours: %s; peer: %s; %zu MiB per run, %d rounds, %zu %s process(es); load average %s\n",
              c.ours.label.c_str(), c.peer.label.c_str(), plan.bytes >> 20, plan.rounds, OthersOf(c, c.ours).size(),
              c.other.c_str(), LoadAverage().c_str());
  const std::string m = c.measured, o = c.other;
  std::printf("%-8s %7s | %9s %9s %6s | %22s %6s | %22s | %19s | %19s | %22s | %13s | %8s\n", "dir", "streams",
              "MiB/s ours", "peer", "ratio", (m + " CPU s/GiB o / p").c_str(), "o/p", (o + " CPU s/GiB o / p").c_str(),
              (m + " cores o / p").c_str(), (o + " cores o / p").c_str(), (m + " peak RSS MiB o / p").c_str(),
              "anon o / p", "direct");
  for (bool upload : {true, false}) {
    if (!(upload ? plan.upload : plan.download)) continue;
    for (int streams : plan.streams) {
      // The driver straight to the target: a ratio means something only while this is well
      // above both paths.
      const ClientEntry direct{"direct", c.target_port, false, -1};
      Series ours, peer, straight;
      for (int r = 0; r < plan.rounds; ++r) {
        straight.Add(Transfer(c, direct, upload, streams, plan.bytes));
        // Alternate who goes first, so a drift in the machine's load meets both alike.
        if (r % 2 == 0) {
          ours.Add(Transfer(c, c.ours, upload, streams, plan.bytes));
          peer.Add(Transfer(c, c.peer, upload, streams, plan.bytes));
        } else {
          peer.Add(Transfer(c, c.peer, upload, streams, plan.bytes));
          ours.Add(Transfer(c, c.ours, upload, streams, plan.bytes));
        }
      }
      if (ours.failed || peer.failed) {
        std::printf("%-8s %7d | a transfer failed (ours %s, peer %s)\n", upload ? "upload" : "download", streams,
                    ours.failed ? "failed" : "ok", peer.failed ? "failed" : "ok");
        continue;
      }
      double oc = ours.PerGiB(ours.client_cpu), pc = peer.PerGiB(peer.client_cpu);
      std::printf(
          "%-8s %7d | %10.1f %9.1f %5.2fx | %10.3f / %9.3f %5.2fx | %10.3f / %9.3f | %8.2f / %8.2f "
          "| %8.2f / %8.2f"
          " | %6.1f / %6.1f %5.2fx | %5.1f / %5.1f | %8.1f%s\n",
          upload ? "upload" : "download", streams, ours.Median(), peer.Median(), Ratio(ours.Median(), peer.Median()),
          oc, pc, Ratio(oc, pc), ours.PerGiB(ours.server_cpu), peer.PerGiB(peer.server_cpu),
          Ratio(ours.client_cpu, ours.secs), Ratio(peer.client_cpu, peer.secs), Ratio(ours.server_cpu, ours.secs),
          Ratio(peer.server_cpu, peer.secs), ours.PeakMiB(), peer.PeakMiB(), Ratio(ours.PeakMiB(), peer.PeakMiB()),
          ours.AnonPeakMiB(), peer.AnonPeakMiB(), straight.Median(),
          straight.Median() < 3 * std::max(ours.Median(), peer.Median()) ? " origin-bound" : "");
      // The spread of the rounds, and whether a server thread was the limit of a path: near a
      // whole core, that path's figure is the server's.
      auto bound = [&](const Series& s) { return s.ServerThread() >= kThreadBound ? " server-bound" : ""; };
      std::printf(
          "%-8s %7s | rounds min-max ours %.0f-%.0f, peer %.0f-%.0f MiB/s | busiest thread (cores) %s o / p %.2f / "
          "%.2f, %s o %.2f%s / p %.2f%s\n",
          "", "", ours.Min(), ours.Max(), peer.Min(), peer.Max(), m.c_str(), ours.ClientThread(), peer.ClientThread(),
          o.c_str(), ours.ServerThread(), bound(ours), peer.ServerThread(), bound(peer));
    }
  }
  std::printf(
      "(MiB/s and peak RSS: medians of the rounds; direct: the driver straight to the target, "
      "origin-bound below 3x either path; CPU: user + system over all rounds; load average now "
      "%s)\n",
      LoadAverage().c_str());
  if (plan.memory) {
    const MemoryRun om = MemoryPer1000(c, c.ours), pm = MemoryPer1000(c, c.peer);
    const std::string ratio =
        om.Complete() && pm.Complete() ? fmt::format("{:.2f}x", Ratio(om.kib_per_1000, pm.kib_per_1000)) : "n/a";
    std::printf("%s resident KiB per 1,000 open connections: ours %s, peer %s, ratio %s\n", c.measured.c_str(),
                MemoryText(om).c_str(), MemoryText(pm).c_str(), ratio.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int StartBench(int argc, char** argv, Bench& bench) {
  // sendfile(2) takes no MSG_NOSIGNAL: a peer that goes away fails the transfer, not the run.
  ::signal(SIGPIPE, SIG_IGN);
  if (int status = HandleRoles(argc, argv, bench.plan); status >= 0) return status;
  if (!KeepOffMeasured(bench.plan)) return 2;
  bench.target_port = testing::FreeLoopbackPort();
  bench.target = StartTarget(bench.target_port);
  if (!bench.target) {
    std::fprintf(stderr, "the traffic target did not start\n");
    return 1;
  }
  return -1;
}

std::string DokodemoDoor(int port, int to) {
  return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" + std::to_string(to) +
         R"(,"network":"tcp"}})";
}

std::vector<pid_t> ServerGroup::Pids() const {
  std::vector<pid_t> pids;
  for (const auto& p : processes) pids.push_back(p->Pid());
  return pids;
}

ServerGroup StartServers(const Plan& plan, const std::vector<std::string>& argv, int port) {
  ServerGroup g;
  for (int i = 0; i < plan.servers; ++i) g.processes.push_back(std::make_unique<testing::PeerProcess>(argv));
  if (!testing::WaitTcpListening(port)) return {};
  // The first to listen answers the check; give the others their turn to bind.
  if (plan.servers > 1) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return g;
}

std::unique_ptr<testing::PeerProcess> StartOurRelay(int listen_port, int target_port, const std::string& entry,
                                                    unsigned threads) {
  auto p = std::make_unique<testing::PeerProcess>(std::vector<std::string>{
      SelfPath(), "--relay", std::to_string(listen_port), std::to_string(target_port), entry, std::to_string(threads)});
  return zelk::testing::WaitTcpListening(listen_port) ? std::move(p) : nullptr;
}

bool CompareWithOurs(const Bench& bench, const std::string& title, const std::string& our_label,
                     const std::string& entry, const ClientEntry& peer, const std::vector<pid_t>& servers) {
  int relay_port = testing::FreeLoopbackPort();
  auto ours = StartOurRelay(relay_port, bench.target_port, entry, bench.plan.relay_threads);
  if (!ours) {
    std::fprintf(stderr, "our relay did not start\n");
    return false;
  }
  Comparison c;
  c.title = title;
  c.ours = {our_label, relay_port, false, ours->Pid()};
  c.peer = peer;
  c.servers = servers;
  c.target_port = bench.target_port;
  RunComparison(c, bench.plan);
  return true;
}

void CompareClients(const Bench& bench, const std::string& title, const ClientEntry& ours, const ClientEntry& peer,
                    const std::vector<pid_t>& servers) {
  Comparison c;
  c.title = title;
  c.ours = ours;
  c.peer = peer;
  c.servers = servers;
  c.target_port = bench.target_port;
  RunComparison(c, bench.plan);
}

void CompareServers(const Bench& bench, const std::string& title, const ClientEntry& ours, const ClientEntry& peer) {
  Comparison c;
  c.title = title;
  c.ours = ours;
  c.peer = peer;
  c.target_port = bench.target_port;
  c.measured = "server";
  c.other = "client";
  RunComparison(c, bench.plan);
}

}  // namespace zelk::bench
