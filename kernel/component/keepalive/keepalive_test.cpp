/*
 * Applies settings to real TCP sockets and reads the options back from the kernel. Tests that
 * change the process-wide settings hold a Restore, since those settings would otherwise leak into
 * later tests.
 */
#include "kernel/component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"

namespace zelk::keepalive {
namespace {

// A failed read marks the test as failed but does not stop it; -1 then comes back, which matches
// none of the expected values.
int Get(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, opt, &v, &len), 0);
  return v;
}

// What a fresh TCP socket has as its probe count.
int SystemProbeCount() {
  // Remains 0 when the file cannot be read.
  int v = 0;
  std::ifstream("/proc/sys/net/ipv4/tcp_keepalive_probes") >> v;
  return v;
}

// Works from the destructor so that the settings are reset even when an ASSERT leaves the test
// early.
struct Restore {
  ~Restore() {
    SetKeepAliveIdle(Duration(0));
    SetKeepAliveInterval(Duration(0));
    SetDisableKeepAlive(false);
  }
};

TEST(KeepAliveTest, IdleThirtyIntervalDefault) {
  Restore restore;
  SetKeepAliveIdle(std::chrono::seconds(30));
  // SetNetDialer is a template and asks only for a member named KeepAlive, so a local struct will
  // do.
  struct Dialer {
    Settings KeepAlive;
  } d;
  SetNetDialer(d);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(Apply(fd, d.KeepAlive));
  EXPECT_EQ(Get(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(Get(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  // The interval was left at zero, so the default applies.
  EXPECT_EQ(Get(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(Get(fd, IPPROTO_TCP, TCP_KEEPCNT), SystemProbeCount());
  ::close(fd);
}

// No named probe count leaves the socket's own alone (a fresh socket has the system's, see
// above) rather than writing a default over it; a named one is set.
TEST(KeepAliveTest, ProbeCountIsLeftAloneUnlessNamed) {
  const int system = SystemProbeCount();
  ASSERT_GT(system, 0);
  // Differs from the system's count, so a default written by Apply would show. With a system count
  // of 9, the socket starts at 11 and the named count is 10.
  const int before = system + 2;
  const int named = system + 1;
  struct Case {
    int count;
    int want;
  } cases[] = {{0, before}, {named, named}};
  for (const auto& c : cases) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &before, sizeof before);
    ASSERT_TRUE(Apply(fd, Settings{Duration(0), KeepAliveConfig{true, Duration(0), Duration(0), c.count}}));
    EXPECT_EQ(Get(fd, SOL_SOCKET, SO_KEEPALIVE), 1) << c.count;
    EXPECT_EQ(Get(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15) << c.count;
    EXPECT_EQ(Get(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15) << c.count;
    EXPECT_EQ(Get(fd, IPPROTO_TCP, TCP_KEEPCNT), c.want) << c.count;
    ::close(fd);
  }
}

TEST(KeepAliveTest, DisabledSwitchesItOff) {
  Restore restore;
  SetDisableKeepAlive(true);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Keep-alive is switched on first because a fresh socket has it off, and reading 0 would then
  // prove nothing.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ASSERT_TRUE(Apply(fd, Current()));
  EXPECT_EQ(Get(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_LT(Current().KeepAlive.count(), 0);
  ::close(fd);
}

TEST(KeepAliveTest, AcceptedConnectionGetsTheSettings) {
  Restore restore;
  // 42 and 7 differ from each other and from the 15 s default, so swapped or ignored settings
  // would be noticed.
  SetKeepAliveIdle(std::chrono::seconds(42));
  SetKeepAliveInterval(std::chrono::seconds(7));
  auto seen = zelk::testing::RunTask([]() -> netio::Task<std::pair<int, int>> {
    auto [dialed, accepted] = co_await zelk::testing::TcpPair();
    TCPKeepAlive(accepted);
    // The options are read while the lease is held and before either end is closed, when the
    // descriptor is still valid.
    auto lease = accepted->NativeHandle();
    std::pair<int, int> out{Get(lease.Get(), IPPROTO_TCP, TCP_KEEPIDLE), Get(lease.Get(), IPPROTO_TCP, TCP_KEEPINTVL)};
    (void)dialed->Close();
    (void)accepted->Close();
    co_return out;
  });
  EXPECT_EQ(seen, std::pair(42, 7));
}

}  // namespace
}  // namespace zelk::keepalive
