/*
 * Drives the handshake listener over real loopback TCP connections, with a scripted handshake
 * whose outcome the client picks by its first four bytes. The tests cover a Close before any
 * Accept, slow, failing and throwing handshakes next to a quick one, and a ready connection left
 * untaken at Close. The accept loop runs only after a first Accept, so two tests park one in a
 * detached task and poll its slot.
 */
#include "kernel/common/net/listener.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::net {
namespace {

namespace asio = boost::asio;
using namespace testconn;
using namespace std::chrono_literals;
using netio::Task;

std::shared_ptr<netio::TcpListener> Listen(const asio::any_io_executor& ex) {
  return netio::ListenTCP(ex, netio::Addr::FromIP("tcp", *netio::ParseIP("127.0.0.1"), 0)).value();
}

// The handshake reads a 4-byte hello: "bad!" fails, "slow" takes a while, anything else is
// ready at once. The ready connection is the raw one.
netio::Task<Result<netio::ConnPtr>> Hello(Context, netio::ConnPtr raw) {
  std::array<std::byte, 4> hello{};
  auto r = co_await netio::ReadFull(*raw, hello);
  if (!r) co_return Fail(r.error());
  auto text = AsString(hello);
  if (text == "bad!") co_return Fail(Error("handshake failed"));
  if (text == "slow") co_await Sleep(300ms);
  // Leaves as an exception rather than an error result, which sends Handshake into its catch block
  // and the fault log.
  if (text == "boom") throw std::runtime_error("handshake fault");
  co_return raw;
}

netio::Task<netio::ConnPtr> DialAndSay(netio::Addr to, std::string hello) {
  auto c = (co_await netio::DialTCP(to)).value();
  auto w = co_await c->Write(AsBytes(hello));
  EXPECT_TRUE(w);
  co_return c;
}

using AcceptSlot = std::shared_ptr<std::optional<Result<netio::TcpListener::Accepted>>>;
// Both arguments are taken by value, so the detached task keeps the listener and the slot alive
// while it waits.
Task<void> AcceptInto(std::shared_ptr<netio::TcpListener> ln, AcceptSlot out) { out->emplace(co_await ln->Accept()); }

TEST(HandleContextListener, CloseBeforeAcceptFailsAcceptAtOnce) {
  testing::RunTask([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ln = NewHandleContextListener(Context::Background(), Listen(ex), Hello);
    CO_ASSERT_TRUE(ln->Close());
    auto a = co_await ln->Accept();
    CO_ASSERT_FALSE(a);
    // Close marked the loop as ended without running it, so this is the stored ErrNetClosing and
    // no socket error.
    EXPECT_EQ(a.error(), ErrNetClosing());
  });
}

TEST(HandleContextListener, HandshakesRunConcurrentlyAndFailuresStayLocal) {
  testing::RunTask([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto faults = std::make_shared<std::vector<Error>>();
    auto ln = NewHandleContextListener(Context::Background(), Listen(ex), Hello,
                                       [faults](const Error& e) { faults->push_back(e); });
    auto to = ln->LocalAddr();
    // Accept starts the loop; the clients connect meanwhile.
    auto first = std::make_shared<AcceptSlot::element_type>();
    asio::co_spawn(ex, AcceptInto(ln, first), asio::detached);
    auto slow = co_await DialAndSay(to, "slow");
    auto bad = co_await DialAndSay(to, "bad!");
    auto boom = co_await DialAndSay(to, "boom");
    co_await Sleep(10ms);
    // Sent at least 10 ms after the others, while the slow handshake should still have most of its
    // 300 ms to sleep.
    auto fast = co_await DialAndSay(to, "fast");
    while (!first->has_value()) co_await Sleep(1ms);
    // The fast client is ready first although the slow one came earlier.
    CO_ASSERT_TRUE(**first);
    // Hello returns the raw connection, so the peer address seen by the server identifies the
    // client.
    EXPECT_EQ((**first)->conn->RemoteAddr(), fast->LocalAddr());
    auto second = co_await ln->Accept();
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(second->conn->RemoteAddr(), slow->LocalAddr());
    // The failed and the faulting handshakes closed their own connections only.
    std::array<std::byte, 1> b{};
    EXPECT_FALSE(co_await bad->Read(b));
    EXPECT_FALSE(co_await boom->Read(b));
    // Only boom threw; bad! returned an error result, which closes the connection without reaching
    // the log.
    CO_ASSERT_EQ(faults->size(), 1u);
    EXPECT_EQ(faults->front().Kind(), ErrorKind::kFault);
    EXPECT_NE(faults->front().Message().find("handshake fault"), std::string::npos);
    // The accepted connection lives on its own strand: write there.
    CO_ASSERT_TRUE(co_await asio::co_spawn(second->executor, second->conn->Write(AsBytes("ok")), asio::use_awaitable));
    EXPECT_TRUE(co_await slow->Read(b));
    (void)ln->Close();
  });
}

TEST(HandleContextListener, CloseDropsReadyConnectionsNobodyTook) {
  testing::RunTask([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ln = NewHandleContextListener(Context::Background(), Listen(ex), Hello);
    auto to = ln->LocalAddr();
    auto first = std::make_shared<AcceptSlot::element_type>();
    asio::co_spawn(ex, AcceptInto(ln, first), asio::detached);
    auto taken = co_await DialAndSay(to, "one!");
    while (!first->has_value()) co_await Sleep(1ms);
    CO_ASSERT_TRUE(**first);
    auto waiting = co_await DialAndSay(to, "two!");  // ready, but nobody accepts it
    // Gives the handshake time to queue its offer; one that finished after Close would be refused
    // and closed as well.
    co_await Sleep(20ms);
    CO_ASSERT_TRUE(ln->Close());
    std::array<std::byte, 1> b{};
    // The server sends nothing here, so the read is expected to end only when the listener closes
    // the connection.
    auto r = co_await waiting->Read(b);
    EXPECT_FALSE(r);
    auto after = co_await ln->Accept();
    CO_ASSERT_FALSE(after);
    // The error comes from the wrapped listener's own Accept, hence the comparison of the message
    // ending alone.
    EXPECT_TRUE(after.error().Message().ends_with("use of closed network connection")) << after.error().Message();
  });
}

}  // namespace
}  // namespace zelk::net
