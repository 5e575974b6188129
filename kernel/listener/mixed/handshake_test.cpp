// Slow, silent and flooding clients of the mixed port: the handshake deadline closes them,
// finished handshakes keep their tunnels, and a descriptor flood does not keep real clients
// out.
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kernel/common/runtime/timer.h"
#include "kernel/common/testing/child_test.h"
#include "kernel/listener/common/handshake.h"
#include "kernel/listener/common/loops.h"
#include "kernel/listener/mixed/mixed.h"
#include "kernel/listener/socks/test_support.h"

namespace zelk::listener::mixed {
namespace {

using namespace listener::testing;
using namespace std::chrono_literals;

// Waits up to `limit` for the peer to close; true when it did.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
}

std::string SocksConnectTo(uint16_t port) { return Hex({5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff}); }

class HandshakeDeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AllowAllPeers();
    handshake::SetTimeout(300ms);
    auto l = New(rig_.Executor(), "127.0.0.1:0", rig_.Tunnel(), {});
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = *l;
    port_ = PortOf(listener_->Address());
  }
  void TearDown() override { handshake::SetTimeout(30s); }

  Rig& rig_ = Rig::Shared();
  Origin origin_{rig_.Executor()};
  ListenerPtr listener_;
  uint16_t port_ = 0;
};

TEST_F(HandshakeDeadlineTest, ClientsThatNeverFinishAreClosed) {
  struct Case {
    const char* name;
    std::string send;
  } cases[] = {
      {"an idle connection", ""},
      {"half a request line", "GET http://127.0.0.1/ HT"},
      {"a request head without its end", "GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"a SOCKS5 greeting, then silence", Hex({5, 1, 0})},
      {"a SOCKS5 request cut after 5 of 10 bytes", Hex({5, 1, 0}) + Hex({5, 1, 0, 1, 127})},
      {"a SOCKS4 request without its user end", Hex({4, 1, 0, 80, 127, 0, 0, 1, 'u'})},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    ASSERT_TRUE(client.Connected());
    client.Send(c.send);
    EXPECT_TRUE(ClosedWithin(client.Fd(), 10s)) << c.name << " is still open";
  }
}

TEST_F(HandshakeDeadlineTest, AHeaderSentAByteAtATimeIsClosed) {
  RawClient client(port_);
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    const std::string head = "GET http://127.0.0.1/ HTTP/1.1\r\nX-Slow: " + std::string(200, 'a');
    for (char ch : head) {
      if (stop) return;
      client.Send(std::string(1, ch));
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_TRUE(ClosedWithin(client.Fd(), 10s)) << "the dripping client is still open";
  stop = true;
  drip.join();
}

TEST_F(HandshakeDeadlineTest, FinishedHandshakesOutliveTheDeadline) {
  const std::string get = "GET /late HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  {
    RawClient socks(port_);
    socks.Send(Hex({5, 1, 0}) + SocksConnectTo(origin_.Port()));
    EXPECT_EQ(socks.Read(2 + 10).size(), 12u);
    std::this_thread::sleep_for(900ms);
    socks.Send(get);
    EXPECT_NE(socks.ReadToEnd().find("origin:/late"), std::string::npos) << "SOCKS5 tunnel";
  }
  {
    RawClient connect(port_);
    connect.Send("CONNECT 127.0.0.1:" + std::to_string(origin_.Port()) + " HTTP/1.1\r\n\r\n");
    EXPECT_NE(connect.ReadUntil("\r\n\r\n").find(" 200 "), std::string::npos);
    std::this_thread::sleep_for(900ms);
    connect.Send(get);
    EXPECT_NE(connect.ReadToEnd().find("origin:/late"), std::string::npos) << "HTTP CONNECT tunnel";
  }
  {
    // A kept-alive client gets the same time again for its next request, then is closed.
    RawClient plain(port_);
    const std::string authority = "127.0.0.1:" + std::to_string(origin_.Port());
    plain.Send("GET http://" + authority + "/first HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    const std::string answer = plain.ReadUntil("origin:/first");
    EXPECT_NE(answer.find("origin:/first"), std::string::npos) << answer;
    EXPECT_TRUE(ClosedWithin(plain.Fd(), 10s)) << "the idle kept-alive client is still open";
  }
}

// Waits up to 5 s for the registry to hold at least n connections in their handshake.
bool PendingReaches(size_t n) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (handshake::Pending() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A client accepted under a long timeout must not hold up the ones accepted after the timeout
// was shortened: each is closed at its own deadline.
TEST_F(HandshakeDeadlineTest, AShorterTimeoutIsNotHeldUpByAnEarlierLongerOne) {
  handshake::SetTimeout(30s);
  const size_t before = handshake::Pending();
  RawClient early(port_);
  ASSERT_TRUE(early.Connected());
  ASSERT_TRUE(PendingReaches(before + 1)) << "the first client was not registered";
  handshake::SetTimeout(300ms);
  RawClient late(port_);
  ASSERT_TRUE(late.Connected());
  EXPECT_TRUE(ClosedWithin(late.Fd(), 5s)) << "the client of the shorter timeout waited behind the longer one";
  EXPECT_FALSE(ClosedWithin(early.Fd(), 10ms)) << "the client of the longer timeout was closed early";
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The flood below, run in a fresh process of this binary: it lowers the process's descriptor
// limit.
TEST(HandshakeFlood, ARealClientIsServedDuringADescriptorFlood) {
  EXPECT_EQ(zelk::testing::RunDisabledTestInChild("HandshakeDeadlineTest.DISABLED_DescriptorFlood"), 0)
      << "the flood case failed in its process";
}

// A flood of silent clients fills the descriptors: the listener sheds the oldest of them
// rather than spinning on accept, and a real client that comes last is still answered.
TEST_F(HandshakeDeadlineTest, DISABLED_DescriptorFlood) {
  handshake::SetTimeout(30s);  // the flood is not cleared by its deadline within the test
  constexpr int kFlood = 96;
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) flood.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int real = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

  // The sanitizers check an object's dynamic type with a pipe on a cache miss; meet the
  // types of the failing accept's path once while descriptors are still free.
  for (int i = 0; i < 2; ++i) {
    RawClient early(port_);
    early.Send(Hex({5, 1, 0}));
    EXPECT_EQ(early.Read(2), Hex({5, 0}));
    Error warm = OpError("accept", "tcp", "127.0.0.1:1", Error(std::strerror(EMFILE)));
    EXPECT_TRUE(listener::common::OutOfDescriptors(warm));
  }
  // The handshake sweep runs on the process's timer thread: it is running before the limit
  // falls. The pause after a failed accept waits on a reactor timer, which no handshake arms.
  {
    std::promise<void> ran;
    (void)AfterFunc(Duration::zero(), [&ran] { ran.set_value(); });
    ran.get_future().wait();
  }
  {
    boost::asio::io_context io;
    boost::asio::steady_timer pause(io, 1ms);
    pause.async_wait([](const boost::system::error_code&) {});
    io.run();
  }
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // Room for a few accepted connections only (new descriptors take the lowest free numbers);
  // the client sockets exist already.
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 12);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : flood) (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  std::this_thread::sleep_for(200ms);  // the listener meets the limit
  ASSERT_EQ(::connect(real, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string hello = Hex({5, 1, 0});
  ASSERT_EQ(::send(real, hello.data(), hello.size(), MSG_NOSIGNAL), 3);
  char reply[2] = {};
  pollfd p{real, POLLIN, 0};
  const bool answered = ::poll(&p, 1, 10000) == 1 && ::recv(real, reply, 2, MSG_WAITALL) == 2;

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(answered) << "the real client got no answer during the flood (" << OpenDescriptors()
                        << " descriptors open)";
  EXPECT_EQ(std::string(reply, 2), Hex({5, 0}));
  for (int fd : flood) ::close(fd);
  ::close(real);
}

}  // namespace
}  // namespace zelk::listener::mixed
