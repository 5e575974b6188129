/*
 * Checks the connection helpers: the emulated read deadline, the handshake probe, and the binding
 * of handshakes and relays to a context. Scripted connections serve where only flags and pointers
 * matter, and TCP pairs where a read or relay has to block for real. The context tests follow one
 * order: arm the watch, let the work or the context end, await the watch's end, then look at the
 * result it left or replaced.
 */
#include "kernel/common/net/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/net/buffered.h"
#include "kernel/common/net/context.h"
#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::net {
namespace {

namespace asio = boost::asio;
using namespace testconn;
using namespace std::chrono_literals;

TEST(NewDeadlineConn, AddsOneEmulationLayerOnly) {
  auto src = std::make_shared<ScriptConn>();
  auto once = NewDeadlineConn(src);
  EXPECT_TRUE(deadline::IsConn(once));
  EXPECT_EQ(once->Upstream(), src);
  EXPECT_EQ(NewDeadlineConn(once), once);
  auto [a, b] = deadline::Pipe();
  EXPECT_EQ(NewDeadlineConn(a), a);
  // Reached by unwrapping: an empty buffered wrapper over an emulating connection.
  netio::ConnPtr buffered = NewBufferedConn(once);
  // The empty buffer lets its reader be bypassed, so the search passes through it, finds the
  // emulation below and adds nothing.
  EXPECT_EQ(NewDeadlineConn(buffered), buffered);
  netio::ConnPtr over_pipe = NewBufferedConn(b);
  EXPECT_EQ(NewDeadlineConn(over_pipe), over_pipe);
}

TEST(NeedHandshake, LooksThroughTheUpstreamChain) {
  auto src = std::make_shared<ScriptConn>();
  netio::ConnPtr wrapped = NewBufferedConn(NewDeadlineConn(src));
  EXPECT_FALSE(NeedHandshake(wrapped));
  // Set on the innermost connection after both wrappers were built. The probe walks the chain on
  // each call, so it sees the change.
  src->need_handshake = true;
  EXPECT_TRUE(NeedHandshake(wrapped));
  EXPECT_FALSE(NeedHandshake(nullptr));
}

TEST(SetupContextForConn, FinishedBeforeTheContextEndsLeavesTheResult) {
  testing::RunTask([]() -> Task<void> {
    auto src = std::make_shared<ScriptConn>();
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto done = SetupContextForConn(ctx, src);
    Result<int> r = 7;
    co_await done(&r);
    cancel();
    EXPECT_TRUE(r);
    EXPECT_FALSE(src->closed);  // the watch was gone before the cancel
    co_await done(&r);          // a second call changes nothing
    EXPECT_TRUE(r);

    // The background context does not end, so awaiting this watch leaves the slot empty.
    auto bg = SetupContextForConn(Context::Background(), src);
    std::optional<Error> slot;
    co_await bg(&slot);
    EXPECT_FALSE(slot);
  });
}

TEST(SetupContextForConn, DeadlineBreaksABlockedHandshakeAndReportsItself) {
  testing::RunTask([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto start = Clock::now();  // before the deadline is armed: a slow start must not shorten it
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
    auto done = SetupContextForConn(ctx, a);
    std::array<std::byte, 8> buf{};
    auto r = co_await a->Read(buf);  // the peer never answers
    EXPECT_GE(Clock::now() - start, 30ms);
    CO_ASSERT_FALSE(r);
    EXPECT_NE(r.error().Kind(), ErrorKind::kDeadlineExceeded);  // the close's I/O error
    // Replaces the I/O error that the close caused by the context's own error.
    co_await done(&r);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrDeadlineExceeded());
    cancel();
  });
}

TEST(SetupContextForConn, AlreadyEndedContextClosesAtOnce) {
  testing::RunTask([]() -> Task<void> {
    auto src = std::make_shared<ScriptConn>();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto done = SetupContextForConn(ctx, src);
    // Checked before anything is awaited: with a context that has already ended, the close happens
    // within SetupContextForConn itself.
    EXPECT_TRUE(src->closed);
    std::optional<Error> slot;
    co_await done(&slot);
    CO_ASSERT_TRUE(slot);
    EXPECT_EQ(*slot, ErrCanceled());
  });
}

// Sends msg into one end and reads exactly as many bytes from the other. A failure comes back as
// text, so the caller's comparison with the expected message shows what went wrong.
Task<std::string> Exchange(netio::ConnPtr client, netio::ConnPtr server, std::string msg) {
  auto w = co_await client->Write(AsBytes(msg));
  if (!w) co_return "write failed";
  std::vector<std::byte> buf(msg.size());
  auto r = co_await netio::ReadFull(*server, buf);
  if (!r) co_return "read failed: " + r.error().Message();
  co_return AsString(buf);
}

TEST(RelayContext, BackgroundContextRelaysLikeRelay) {
  testing::RunTask([]() -> Task<void> {
    auto [client, left] = co_await TcpPair();
    auto [right, server] = co_await TcpPair();
    auto ex = co_await asio::this_coro::executor;
    // Shared with the detached relay task. It stays empty until the relay has returned, which is
    // what the loop at the end polls for.
    auto result = std::make_shared<std::optional<Result<void>>>();
    // The lambda takes its inputs as parameters, which live in the coroutine's own frame. Captures
    // would go with the temporary lambda while the task still runs.
    asio::co_spawn(
        ex,
        [](netio::ConnPtr l, netio::ConnPtr r, decltype(result) out) -> Task<void> {
          out->emplace(co_await RelayContext(Context::Background(), l, r));
        }(left, right, result),
        asio::detached);
    EXPECT_EQ(co_await Exchange(client, server, "ping"), "ping");
    EXPECT_EQ(co_await Exchange(server, client, "pong"), "pong");
    (void)client->Close();
    (void)server->Close();
    while (!result->has_value()) co_await Sleep(1ms);
    // The first dereference opens the optional, the second the result pointer's inner value, so
    // this checks that the relay ended without an error.
    EXPECT_TRUE(**result);
  });
}

TEST(RelayContext, CancelledMidRelayClosesBothAndReportsTheCancel) {
  testing::RunTask([]() -> Task<void> {
    auto [client, left] = co_await TcpPair();
    auto [right, server] = co_await TcpPair();
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto ex = co_await asio::this_coro::executor;
    auto start = Clock::now();  // before the cancel is scheduled
    asio::co_spawn(
        ex,
        [](CancelFunc cancel) -> Task<void> {
          co_await Sleep(20ms);
          cancel();
        }(std::move(cancel)),
        asio::detached);
    // Nobody sends anything here, so only the cancel after 20 ms can end this relay.
    auto r = co_await RelayContext(ctx, left, right);
    EXPECT_GE(Clock::now() - start, 20ms);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrCanceled());
    // Both relayed connections are closed: their peers see the end.
    std::array<std::byte, 4> buf{};
    // The client is the peer of the left connection and the server that of the right, so the two
    // reads check one close each.
    EXPECT_FALSE(co_await client->Read(buf));
    EXPECT_FALSE(co_await server->Read(buf));
  });
}

TEST(RelayContext, AlreadyCancelledContextEndsAtOnce) {
  testing::RunTask([]() -> Task<void> {
    auto [client, left] = co_await TcpPair();
    auto [right, server] = co_await TcpPair();
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before the relay starts, so the closing action is due as soon as it is registered.
    // The relay must still return and report the cancel.
    cancel();
    auto r = co_await RelayContext(ctx, left, right);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrCanceled());
  });
}

}  // namespace
}  // namespace zelk::net
