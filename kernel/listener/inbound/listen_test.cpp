#include "kernel/listener/inbound/listen.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/component/keepalive/keepalive.h"

namespace zelk::listener::inbound {
namespace {

// The descriptor of this process's socket bound to the port with the type, or -1.
int FindSocket(uint16_t port, int type) {
  DIR* d = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int t = 0;
    socklen_t tl = sizeof t;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &t, &tl) != 0 || t != type) continue;
    uint16_t p = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                         : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    if (p == port) found = fd;
  }
  ::closedir(d);
  return found;
}
int IntOpt(int fd, int level, int opt) {
  int v = -1;
  socklen_t l = sizeof v;
  if (::getsockopt(fd, level, opt, &v, &l) != 0) return -1;
  return v;
}

TEST(PreResolveTest, Addresses) {
  struct Case {
    std::string net, in, out;
  } cases[] = {
      {"tcp", "localhost:7890", "127.0.0.1:7890"}, {"tcp6", "localhost:7890", "[::1]:7890"},
      {"udp", "localhost:53", "127.0.0.1:53"},     {"tcp", ":7890", ":7890"},
      {"tcp", "0.0.0.0:7890", "0.0.0.0:7890"},     {"tcp", "10.0.0.1", "10.0.0.1"},
      {"unix", "/tmp/x.sock", "/tmp/x.sock"},      {"tcp", "[fe80::1%lo]:1", "[fe80::1%lo]:1"},
  };
  for (const auto& c : cases) {
    auto r = preResolve(c.net, c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out);
  }
  for (std::string bad : {"LOCALHOST:7890", "example.com:80"}) {
    auto r = preResolve("tcp", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid network address: " + bad);
  }
}

class ListenConfigTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetTfo(false);
    SetMPTCP(false);
  }
  boost::asio::io_context io_;
};

TEST_F(ListenConfigTest, HostNameFailsBeforeAnySocket) {
  ListenConfig lc(io_.get_executor(), 0);
  auto r = lc.Listen(Context(), "tcp", "example.com:0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid network address: example.com:0");
  EXPECT_FALSE(lc.Listen(Context(), "tcp", "127.0.0.1"));  // no port: the platform says so
}

TEST_F(ListenConfigTest, FastOpenOnTcpListenersOnly) {
  SetTfo(true);
  ListenConfig lc(io_.get_executor(), 0);
  auto l = lc.Listen(Context(), "tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  int fd = FindSocket((*l)->LocalAddr().port, SOCK_STREAM);
  ASSERT_GE(fd, 0);
  EXPECT_GT(IntOpt(fd, IPPROTO_TCP, TCP_FASTOPEN), 0);
  (void)(*l)->Close();
  SetTfo(false);
  auto plain = lc.Listen(Context(), "tcp", "localhost:0");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->LocalAddr().ip->to_string(), "127.0.0.1");
  fd = FindSocket((*plain)->LocalAddr().port, SOCK_STREAM);
  EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_FASTOPEN), 0);
  (void)(*plain)->Close();
}

TEST_F(ListenConfigTest, RoutingMarkOnStreamAndPacketSockets) {
  if (::geteuid() != 0) GTEST_SKIP() << "SO_MARK needs CAP_NET_ADMIN (run as root)";
  ListenConfig lc(io_.get_executor(), 0x2d0);
  auto l = lc.Listen(Context(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(IntOpt(FindSocket((*l)->LocalAddr().port, SOCK_STREAM), SOL_SOCKET, SO_MARK), 0x2d0);
  auto pc = lc.ListenPacket(Context(), "udp", "127.0.0.1:0");
  ASSERT_TRUE(pc) << pc.error().Message();
  EXPECT_EQ(IntOpt((*pc)->NativeHandle().Get(), SOL_SOCKET, SO_MARK), 0x2d0);
  (void)(*l)->Close();
  (void)(*pc)->Close();

  ListenConfig none(io_.get_executor(), 0);
  auto p0 = none.ListenPacket(Context(), "udp", "127.0.0.1:0");
  ASSERT_TRUE(p0);
  EXPECT_EQ(IntOpt((*p0)->NativeHandle().Get(), SOL_SOCKET, SO_MARK), 0);
  (void)(*p0)->Close();
}

// The keep-alive settings reach every accepted connection (through the listening socket).
TEST_F(ListenConfigTest, AcceptedConnectionsCarryTheKeepAliveSettings) {
  struct Restore {
    ~Restore() {
      keepalive::SetKeepAliveIdle({});
      keepalive::SetKeepAliveInterval({});
      keepalive::SetDisableKeepAlive(false);
    }
  } restore;
  struct Case {
    bool disabled;
    int keepAlive, idle, interval, count;
  };
  for (const Case c : {Case{false, 1, 7, 3, 9}, Case{true, 0, -1, -1, -1}}) {
    keepalive::SetKeepAliveIdle(std::chrono::seconds(7));
    keepalive::SetKeepAliveInterval(std::chrono::seconds(3));
    keepalive::SetDisableKeepAlive(c.disabled);
    ListenConfig lc(io_.get_executor(), 0);
    auto l = lc.Listen(Context(), "tcp4", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((*l)->LocalAddr().port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::optional<Result<netio::TcpListener::Accepted>> accepted;
    boost::asio::co_spawn(io_, [&]() -> netio::Task<void> { accepted = co_await (*l)->Accept(); },
                          boost::asio::detached);
    io_.run();
    io_.restart();
    ASSERT_TRUE(accepted && *accepted);
    auto lease = (**accepted).conn->NativeHandle();
    ASSERT_TRUE(lease);
    const int fd = lease.Get();
    EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_KEEPALIVE), c.keepAlive) << c.disabled;
    if (!c.disabled) {
      EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
      EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
      EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_KEEPCNT), c.count);
    }
    (void)(**accepted).conn->Close();
    (void)(*l)->Close();
    ::close(client);
  }
}

TEST_F(ListenConfigTest, MultipathFlagStillListens) {
  SetMPTCP(true);
  ListenConfig lc(io_.get_executor(), 0);
  auto l = lc.Listen(Context(), "tcp", ":0");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_NE((*l)->LocalAddr().port, 0);
  (void)(*l)->Close();
}

}  // namespace
}  // namespace zelk::listener::inbound
