#include "kernel/common/netio/reset_close.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"

namespace zelk::netio {
namespace {

namespace asio = boost::asio;

std::span<const std::byte> TextBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

Task<void> WaitAWhile(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls the raw socket until the peer's reset has arrived (POLLERR), within `bound`.
Task<bool> ResetArrives(int fd, std::chrono::milliseconds bound) {
  for (auto until = Clock::now() + bound; Clock::now() < until;) {
    pollfd p{fd, 0, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLERR)) co_return true;
    co_await WaitAWhile(std::chrono::milliseconds(5));
  }
  co_return false;
}

// Waits until the peer has acknowledged everything written to fd, within `bound`.
Task<bool> Acknowledged(int fd, std::chrono::milliseconds bound) {
  for (auto until = Clock::now() + bound; Clock::now() < until;) {
    int queued = -1;
    if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0) co_return true;
    co_await WaitAWhile(std::chrono::milliseconds(5));
  }
  co_return false;
}

bool HungUp(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

// A client whose socket has had everything acknowledged is reset at once: the descriptor is
// gone after one executor turn (a wait for the queue would still hold it), and the bytes
// before still arrive.
TEST(CloseWithReset, ResetsAtOnceWhenEverythingIsAcknowledged) {
  testing::RunTask([]() -> Task<void> {
    auto [client, server] = co_await testing::TcpPair();
    CO_ASSERT_TRUE(co_await server->Write(TextBytes("whole answer")));
    const int fd = server->NativeHandle().Get();
    CO_ASSERT_TRUE(co_await Acknowledged(fd, std::chrono::seconds(30)));
    CloseWithReset(server);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the socket is still held";
    EXPECT_EQ(errno, EBADF);
    std::array<std::byte, 64> buf{};
    auto r = co_await client->Read(buf);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *r), "whole answer");
    r = co_await client->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("reset"), std::string::npos) << r.error().Message();
  });
}

// A descriptor whose send queue cannot be read is held for the stall bound, not closed at once
// as if its queue were empty: a pipe, which answers the queue query with an error as an MPTCP
// socket does on kernels without it. Its read end sees the close as the hang-up.
TEST(CloseWithReset, AQueueThatCannotBeReadIsHeldForTheStall) {
  testing::RunTask([]() -> Task<void> {
    int p[2];
    CO_ASSERT_TRUE(::pipe2(p, O_CLOEXEC) == 0);
    int queued = 0;
    CO_ASSERT_TRUE(::ioctl(p[1], SIOCOUTQ, &queued) != 0);
    const auto start = Clock::now();
    constexpr auto kStall = std::chrono::milliseconds(300);
    ResetOnceAcknowledged(p[1], co_await asio::this_coro::executor,
                          ResetBounds{.stall = kStall, .limit = std::chrono::seconds(30)});
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (Clock::now() - start < kStall) EXPECT_FALSE(HungUp(p[0])) << "closed before the stall bound";
    bool hung_up = false;
    for (auto until = start + std::chrono::seconds(30); !hung_up && Clock::now() < until;) {
      co_await WaitAWhile(std::chrono::milliseconds(5));
      hung_up = HungUp(p[0]);
    }
    EXPECT_TRUE(hung_up);
    EXPECT_GE(Clock::now() - start, kStall);
    ::close(p[0]);
  });
}

// A connected pair of plain loopback TCP descriptors that no reactor knows: {client, server}.
std::pair<int, int> RawTcpPair() {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(l);
    return {-1, -1};
  }
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int s = -1;
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  return {c, s};
}

// Writes from server to a client that does not read until both queues are full: what went.
size_t FillQueues(int client, int server) {
  int small = 16 << 10;
  ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string big(8 << 20, 'x');  // more than both queues hold
  size_t sent = 0;
  while (sent < big.size()) {
    ssize_t n = ::send(server, big.data() + sent, big.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

// A peer that stops reading holds the socket only until its queue has stalled for the bound;
// then it is reset, and the unsent rest is dropped.
TEST(CloseWithReset, APeerThatNeverReadsIsResetAfterTheStall) {
  testing::RunTask([]() -> Task<void> {
    auto [client, server] = RawTcpPair();
    CO_ASSERT_TRUE(client >= 0 && server >= 0);
    const size_t sent = FillQueues(client, server);
    const auto start = Clock::now();
    ResetOnceAcknowledged(server, co_await asio::this_coro::executor,
                          ResetBounds{.stall = std::chrono::milliseconds(200), .limit = std::chrono::seconds(30)});
    EXPECT_TRUE(co_await ResetArrives(client, std::chrono::seconds(30)));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
    size_t got = 0;
    char buf[64 << 10];
    ssize_t n;
    while ((n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT)) > 0) got += static_cast<size_t>(n);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_LT(got, sent);
    ::close(client);
  });
}

// A socket that the peer has already reset still reports the bytes that were unacknowledged
// when the reset came, and none will ever be acknowledged: it is closed at once, not held for
// the stall bound.
TEST(CloseWithReset, ASocketThePeerHasResetIsClosedAtOnce) {
  testing::RunTask([]() -> Task<void> {
    auto [client, server] = RawTcpPair();
    CO_ASSERT_TRUE(client >= 0 && server >= 0);
    FillQueues(client, server);
    linger reset{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(client);
    CO_ASSERT_TRUE(co_await ResetArrives(server, std::chrono::seconds(30)));
    int queued = 0;
    CO_ASSERT_TRUE(::ioctl(server, SIOCOUTQ, &queued) == 0);
    EXPECT_GT(queued, 0) << "the reset socket no longer reports its old queue";
    ResetOnceAcknowledged(server, co_await asio::this_coro::executor,
                          ResetBounds{.stall = std::chrono::seconds(30), .limit = std::chrono::seconds(60)});
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_EQ(::fcntl(server, F_GETFD), -1) << "the reset socket is still held";
    EXPECT_EQ(errno, EBADF);
  });
}

}  // namespace
}  // namespace zelk::netio
