// The HTTP/2 client's health check: a silent peer ends the session after the PING goes
// unanswered; a peer that answers keeps it.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/mux/h2_session.h"

namespace zelk::mux {
namespace {

using std::chrono::milliseconds;

H2Options Pinging() {
  // With these values a silent peer is given up after about 150 ms: 50 ms without a frame, then
  // 100 ms for the PING's answer.
  return {.auto_respond = false,
          .require_ok = false,
          .label = "http2",
          .ping_interval = milliseconds(50),
          .ping_timeout = milliseconds(100)};
}

netio::Task<void> Sleep(milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

TEST(H2Ping, SilentPeerEndsTheSession) {
  testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();  // b never answers
    auto ex = co_await boost::asio::this_coro::executor;
    auto start = Clock::now();
    auto session = StartHttp2(a, Role::kClient, Pinging(), ex);
    CO_ASSERT_TRUE(session);
    // The request gives the test something to wait on: the session's failure has to reach a caller
    // blocked in Head.
    auto s = (*session)->Request({{":method", "POST"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/"}});
    CO_ASSERT_TRUE(s);
    auto head = co_await (*s)->Head();
    CO_ASSERT_FALSE(head);
    EXPECT_EQ(head.error().Message(), "http2: ping timeout");
    // A lower bound alone, since a loaded machine may take longer; ending earlier would mean that
    // the interval or the timeout was cut short.
    EXPECT_GE(Clock::now() - start, milliseconds(150));
    (void)b->Close();
  });
}

TEST(H2Ping, AnsweringPeerKeepsTheSession) {
  testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto ex = co_await boost::asio::this_coro::executor;
    // The server needs no options for this: nghttp2 acknowledges a PING by itself, and that frame
    // refreshes the client's last_frame_.
    auto server = StartHttp2(b, Role::kServer, {}, ex);
    auto client = StartHttp2(a, Role::kClient, Pinging(), ex);
    CO_ASSERT_TRUE(server && client);
    // Well past the 150 ms after which an unanswered PING would have closed the client.
    co_await Sleep(milliseconds(500));  // several intervals, all answered
    EXPECT_FALSE((*client)->IsClosed());
    (*client)->Close();
    (*server)->Close();
  });
}

}  // namespace
}  // namespace zelk::mux
