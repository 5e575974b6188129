// The loopback detector in the real core: a tunnel that sends DIRECT back into the core's own
// mixed port is refused, and local clients that merely share a source port with one of
// DIRECT's open connections are served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "tests/core/core_session.h"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;

// Accepts every connection and holds it open until the end.
class HoldingOrigin {
 public:
  HoldingOrigin() {
    fd_ = ListenLoopback(&port_);
    ::listen(fd_, 4096);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          held_.push_back(c);
          accepted_.fetch_add(1);
        }
      }
    });
  }
  ~HoldingOrigin() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// Reads exactly n bytes within the limit.
bool ReadExactly(int fd, char* out, size_t n, std::chrono::milliseconds limit) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    ssize_t r = ::read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A SOCKS5 CONNECT to 127.0.0.1:target over fd (a connection to the proxy, or a tunnel
// through it); whether the proxy answered with success.
bool SocksConnect(int fd, int target) {
  const unsigned char hello[] = {5, 1, 0};
  const unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8),
                               static_cast<unsigned char>(target & 0xff)};
  char reply[10];
  return ::send(fd, hello, sizeof hello, MSG_NOSIGNAL) == sizeof hello &&
         ReadExactly(fd, reply, 2, 10s) && reply[1] == 0 &&
         ::send(fd, req, sizeof req, MSG_NOSIGNAL) == sizeof req &&
         ReadExactly(fd, reply, sizeof reply, 10s) && reply[1] == 0;
}

// An open SOCKS5 tunnel to 127.0.0.1:target through the proxy, or -1.
int SocksTunnel(int proxyPort, int target) {
  int fd = ConnectLoopback(proxyPort);
  if (fd >= 0 && !SocksConnect(fd, target)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(LoopbackDetector, ATunnelBackIntoTheMixedPortIsRefused) {
  CoreSession s;
  const int mixed = FreeLoopbackPort();
  s.WriteConfig(MixedPortConfig(mixed, "rules:\n  - MATCH,DIRECT\n"));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);

  // A tunnel whose target is the mixed port itself: DIRECT's own connection arrives there as
  // a new client. Asked through it to go on (here to the mixed port again, as a proxy that
  // points at the core would for ever), the core must refuse: the SOCKS reply comes before
  // the dial, so the refusal shows as the tunnel closing.
  const int fd = SocksTunnel(mixed, mixed);
  ASSERT_GE(fd, 0);
  (void)SocksConnect(fd, mixed);
  char byte;
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 20000), 1) << "the tunnel stayed open";
  EXPECT_LE(::read(fd, &byte, 1), 0) << "DIRECT's own connection was relayed again";
  ::close(fd);

  // Closing the outer tunnel ends its DIRECT connection too.
  size_t open = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    open = s.Result("getConnections")["connections"].size();
    if (open == 0) break;
  }
  EXPECT_EQ(open, 0u) << "the loop left connections open";
}

// Linux gives connect() sockets one ephemeral port for different destinations, so while DIRECT
// holds thousands of loopback connections, new local clients often start from one of their
// ports. They are other clients and must be served.
TEST(LoopbackDetector, ThousandsOfUnrelatedLocalClientsAreServed) {
  constexpr int kHeld = 3000;
  constexpr int kNew = 3000;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < 2 * (kHeld + kNew) + 200) GTEST_SKIP() << "descriptor limit " << lim.rlim_max << " is too low";
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  HoldingOrigin origin;
  CoreSession s;
  const int mixed = FreeLoopbackPort();
  s.WriteConfig(MixedPortConfig(mixed, "rules:\n  - MATCH,DIRECT\n"));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);

  std::vector<int> held;
  for (int i = 0; i < kHeld; ++i) {
    int fd = SocksTunnel(mixed, origin.port());
    ASSERT_GE(fd, 0) << "held tunnel " << i << " was refused";
    held.push_back(fd);
  }
  // The SOCKS reply comes before the dial, so a refused client shows as a connection that
  // never reaches the origin.
  std::vector<int> fresh;
  for (int i = 0; i < kNew; ++i) {
    int fd = SocksTunnel(mixed, origin.port());
    ASSERT_GE(fd, 0) << "new client " << i << " got no SOCKS reply";
    fresh.push_back(fd);
  }
  for (auto until = std::chrono::steady_clock::now() + 60s;
       origin.Accepted() < kHeld + kNew && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  for (int fd : held) ::close(fd);
  for (int fd : fresh) ::close(fd);
  EXPECT_EQ(origin.Accepted() - kHeld, kNew) << "new clients that reached the origin while " << kHeld
                                             << " tunnels were open";
}

}  // namespace
}  // namespace zelk::testing
