// What the UI spends on each event the core pushes: log lines written to the UI's socket as the
// core frames them, read by the IPC server's thread, handed to the main loop, parsed, dispatched
// and stored in the bounded log list (masked, as the core manager stores them). A thread of the
// bench writes the events as fast as the socket takes them, while the main loop runs flat out.
// Reports, per round and as medians: events per second, and the CPU per event of the main
// loop's thread and of the rest of the process (the IPC server's thread; the writing thread's
// own CPU is left out).
//   build/bench/core_events_bench [events per round, default 50000] [rounds, default 5]
// Run it beside a baseline build, in turn, on the measurement CPUs.
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/common/async/testing.h"
#include "app/core/native_bridge/native_bridge.h"
#include "app/core/rpc/rpc.h"
#include "app/providers/core_lists.h"
#include "app/store/store.h"

namespace {

using namespace zelk::app;
using namespace std::chrono_literals;

double Seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One frame of the core's framing: the length (4 bytes, little-endian), then a pushed log line
// of the kernel's connection kind.
std::string Frames(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    std::string json = R"({"method":"message","arguments":[{"type":"log","data":{"LogLevel":"info","Payload":")"
                       "[TCP] 127.0.0.1:" +
                       std::to_string(40000 + i % 20000) +
                       R"( --> www.example.com:443 match DomainSuffix(example.com) using Proxy[node-1]"}}]})";
    const auto n = static_cast<uint32_t>(json.size());
    const char len[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                         static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
    out.append(len, 4);
    out += json;
  }
  return out;
}

struct Stored : CoreEventListener {
  explicit Stored(zelk::ui::store::Container& c) : container(c) {}
  void onLog(const Log& log) override {
    container.notifier(logsProvider).addLog(log);
    ++count;
  }
  zelk::ui::store::Container& container;
  int count = 0;
};

struct Round {
  double rate = 0, main_us = 0, rest_us = 0;
};

Round RunRound(const std::string& path, int events) {
  auto transport = IPCCoreTransport::Create(path);
  auto binding = DesktopCoreTransportBinding::Create(transport);
  CoreEventManager manager;
  zelk::ui::store::Container container;
  Stored stored(container);
  manager.addListener(&stored);
  auto client = CoreRpcClient::Create(binding, &manager);
  auto opened = zelk::ui::testing::Wait(binding->open(), 10s);
  if (!opened || !*opened) {
    std::fprintf(stderr, "the IPC server did not open\n");
    std::exit(1);
  }
  // Framed before the clock starts: the bench measures the UI, not the writer.
  const std::string bytes = Frames(0, events);
  std::atomic<double> writer_cpu{0};
  std::atomic<bool> taken{false};
  std::thread writer([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::exit(1);
    const double start = Seconds(CLOCK_THREAD_CPUTIME_ID);
    for (size_t off = 0; off < bytes.size();) {
      ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    writer_cpu = Seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    // Kept open until the main loop has taken everything: a close would end the session.
    while (!taken) std::this_thread::sleep_for(10ms);
    ::close(fd);
  });
  const double wall0 = Seconds(CLOCK_MONOTONIC), main0 = Seconds(CLOCK_THREAD_CPUTIME_ID),
               proc0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  const bool all = zelk::ui::testing::RunLoopUntil([&] { return stored.count >= events; }, 120s);
  const double wall = Seconds(CLOCK_MONOTONIC) - wall0, main = Seconds(CLOCK_THREAD_CPUTIME_ID) - main0,
               proc = Seconds(CLOCK_PROCESS_CPUTIME_ID) - proc0;
  taken = true;
  writer.join();
  if (!all) {
    std::fprintf(stderr, "only %d of %d events arrived\n", stored.count, events);
    std::exit(1);
  }
  zelk::ui::testing::Wait(client->close());
  zelk::ui::testing::Wait(binding->close());
  manager.removeListener(&stored);
  Round r;
  r.rate = events / wall;
  r.main_us = main * 1e6 / events;
  r.rest_us = (proc - main - writer_cpu.load()) * 1e6 / events;
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  zelk::ui::testing::RunSync(NativeBridge::instance().initApp());
  const std::string path = "/tmp/ZelkCloudSocket_bench" + std::to_string(::getpid()) + ".sock";
  (void)RunRound(path, std::min(events, 5000));  // warm-up
  std::vector<double> rate, main_us, rest_us;
  for (int i = 0; i < rounds; ++i) {
    const Round r = RunRound(path, events);
    std::printf("round %d: %d events, %.0f events/s, main loop %.2f us/event, rest %.2f us/event\n", i + 1, events,
                r.rate, r.main_us, r.rest_us);
    rate.push_back(r.rate);
    main_us.push_back(r.main_us);
    rest_us.push_back(r.rest_us);
  }
  std::printf("median of %d: %.0f events/s, main loop %.2f us/event, rest %.2f us/event\n", rounds, Median(rate),
              Median(main_us), Median(rest_us));
  return 0;
}
