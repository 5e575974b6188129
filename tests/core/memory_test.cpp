// The core gives back by itself the memory of a burst of connections once they have closed:
// no forceGc call from the UI is needed for the resident set to fall back near its start.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "tests/core/core_session.h"
#include "tests/core/socks_tunnels.h"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELK_ASAN_SHADOW 1
#endif
#endif

// The resident set of a process in KiB, from /proc; 0 when it cannot be read. In the
// AddressSanitizer build the sanitizer's shadow of the heap is left out: it records every
// byte the burst's memory ever held and stays written after that memory has gone back to the
// system (62 of the 90 MB a burst of 9,000 tunnels left over there), which the program itself
// does not hold.
long ResidentKiB(int pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  long total = 0;
  bool counted = true;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long begin = 0, end = 0;
    char dash = 0;
    std::istringstream words(line);
    if (line.find(':') == std::string::npos || line.find(' ') < line.find(':')) {
      if (!(words >> std::hex >> begin >> dash >> end) || dash != '-') continue;
#ifdef ZELK_ASAN_SHADOW
      // x86-64's shadow memory and the gap between its halves.
      counted = !(begin >= 0x7fff8000UL && end <= 0x10007fff8000UL);
#endif
      continue;
    }
    std::string key;
    long kib = 0;
    if (counted && words >> key >> kib && key == "Rss:") total += kib;
  }
  return total;
}

// The resident set once it has stopped falling for a few seconds (at most `limit`): a release
// of freed memory that is under way ends before it is read.
long SettledResidentKiB(int pid, std::chrono::milliseconds limit) {
  long low = ResidentKiB(pid);
  auto since = std::chrono::steady_clock::now();
  for (auto until = since + limit; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    const long now = ResidentKiB(pid);
    if (now < low) {
      low = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= 3s) {
      break;
    }
  }
  return low;
}

// How a client opens its tunnel through the mixed port.
struct TunnelKind {
  const char* name;
  int (*open)(int proxyPort, int target);
};

// n tunnels to the origin, opened by `dialers` threads at once; those that opened.
std::vector<int> OpenTunnels(const TunnelKind& kind, int proxyPort, int target, int n, int dialers) {
  std::mutex mu;
  std::vector<int> open;
  open.reserve(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  for (int d = 0; d < dialers; ++d) {
    threads.emplace_back([&] {
      for (int i = 0; i < n / dialers; ++i) {
        int fd = kind.open(proxyPort, target);
        if (fd < 0) continue;
        std::lock_guard lock(mu);
        open.push_back(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  return open;
}

// Resets every connection: the client's ends leave no TIME_WAIT behind.
void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  fds.clear();
}

bool NoConnectionsWithin(CoreSession& s, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    if (s.Result("getConnections")["connections"].empty()) return true;
  }
  return false;
}

class CoreMemory : public ::testing::TestWithParam<TunnelKind> {};

TEST_P(CoreMemory, ABurstOfNineThousandTunnelsIsGivenBackWithoutForceGc) {
  const TunnelKind& kind = GetParam();
  // As many as a descriptor limit of 20,000 lets the core hold at once: two descriptors a
  // tunnel there, and here the client's end and the origin's.
  constexpr int kTunnels = 9000;
  constexpr int kDialers = 8;
  if (!RaiseDescriptorLimit(2 * kTunnels + 1024)) GTEST_SKIP() << "the descriptor limit is too low";

  HoldingOrigin origin;
  CoreSession s;
  const int mixed = FreeLoopbackPort();
  s.WriteConfig(MixedPortConfig(mixed, "rules:\n  - MATCH,DIRECT\n"));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);
  // The start is the core in use: every I/O thread has served tunnels, so the one-time set-up
  // of their allocator caches is not counted as the burst's. In this build the sanitizer's
  // allocator holds most of a fresh start (47-64 MB between runs), so a start read before any
  // connection says nothing of the core's own memory; the optimised core's figure against its
  // fresh start is bench/connection_cost_bench's.
  std::vector<int> warm = OpenTunnels(kind, mixed, origin.port(), 64 * kDialers, kDialers);
  const int warmed = static_cast<int>(warm.size());
  ASSERT_EQ(warmed, 64 * kDialers);
  CloseAll(warm);
  ASSERT_TRUE(NoConnectionsWithin(s, 30s));
  // The warm-up is a burst too: the core gives its memory back a tick or two after it ends,
  // and a start read before or after that differed by 15%.
  const long start = SettledResidentKiB(s.core().pid(), 30s);
  ASSERT_GT(start, 0);

  std::vector<int> held = OpenTunnels(kind, mixed, origin.port(), kTunnels, kDialers);
  const int opened = static_cast<int>(held.size());
  EXPECT_EQ(opened, kTunnels) << "tunnels opened";
  for (auto until = std::chrono::steady_clock::now() + 60s;
       origin.Accepted() < warmed + opened && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(origin.Accepted(), warmed + opened) << "tunnels that reached the origin";
  const long peak = ResidentKiB(s.core().pid());

  CloseAll(held);
  long now = peak;
  for (auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(200ms)) {
    now = ResidentKiB(s.core().pid());
    if (now <= 2 * start) break;
  }
  EXPECT_LE(now, 2 * start) << "resident KiB at start " << start << ", with " << opened << " tunnels " << peak
                            << ", after they closed " << now;
  std::printf("core resident KiB (%s): %ld at start, %ld with %d tunnels, %ld after they closed\n", kind.name, start,
              peak, opened, now);
  // Every tunnel ended with its client.
  EXPECT_TRUE(NoConnectionsWithin(s, 30s));
}

INSTANTIATE_TEST_SUITE_P(Kinds, CoreMemory,
                         ::testing::Values(TunnelKind{"SOCKS5", SocksTunnel}, TunnelKind{"HttpConnect", HttpTunnel}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk::testing
