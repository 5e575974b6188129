#include "kernel/common/netio/reset_close.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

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

// A client whose socket has sent everything is reset at once; the bytes before still arrive.
TEST(CloseWithReset, ResetsAtOnceWhenEverythingIsAcknowledged) {
  testing::RunTask([]() -> Task<void> {
    auto [client, server] = co_await testing::TcpPair();
    CO_ASSERT_TRUE(co_await server->Write(TextBytes("whole answer")));
    CloseWithReset(server);
    std::array<std::byte, 64> buf{};
    auto r = co_await client->Read(buf);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *r), "whole answer");
    r = co_await client->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("reset"), std::string::npos) << r.error().Message();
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

// A peer that stops reading holds the socket only until its queue has stalled for the bound;
// then it is reset, and the unsent rest is dropped.
TEST(CloseWithReset, APeerThatNeverReadsIsResetAfterTheStall) {
  testing::RunTask([]() -> Task<void> {
    auto [client, server] = RawTcpPair();
    CO_ASSERT_TRUE(client >= 0 && server >= 0);
    int small = 16 << 10;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string big(8 << 20, 'x');  // more than both queues hold
    size_t sent = 0;
    while (sent < big.size()) {
      ssize_t n = ::send(server, big.data() + sent, big.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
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

}  // namespace
}  // namespace zelk::netio
