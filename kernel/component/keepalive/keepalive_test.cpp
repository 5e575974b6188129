#include "kernel/component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"

namespace zelk::keepalive {
namespace {

int Get(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, opt, &v, &len), 0);
  return v;
}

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
  struct Dialer {
    Settings KeepAlive;
  } d;
  SetNetDialer(d);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(Apply(fd, d.KeepAlive));
  EXPECT_EQ(Get(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(Get(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(Get(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(Get(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
  ::close(fd);
}

TEST(KeepAliveTest, DisabledSwitchesItOff) {
  Restore restore;
  SetDisableKeepAlive(true);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ASSERT_TRUE(Apply(fd, Current()));
  EXPECT_EQ(Get(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_LT(Current().KeepAlive.count(), 0);
  ::close(fd);
}

TEST(KeepAliveTest, AcceptedConnectionGetsTheSettings) {
  Restore restore;
  SetKeepAliveIdle(std::chrono::seconds(42));
  SetKeepAliveInterval(std::chrono::seconds(7));
  auto seen = zelk::testing::RunTask([]() -> netio::Task<std::pair<int, int>> {
    auto [dialed, accepted] = co_await zelk::testing::TcpPair();
    TCPKeepAlive(accepted);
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
