/*
 * Exercises connection reuse at three levels: whole requests against a TestServer over TCP, idle
 * handling over scripted streams with a clock the test moves, and many tasks on several threads.
 * Request follows the order that reuse depends on: header, MarkReusable, payload, close-write,
 * reading to the peer's end, close. Reuse over TCP is judged by comparing the number of dials with
 * the number of requests.
 */
#include "kernel/transport/snell/pool.h"

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/snell/test_server.h"

namespace zelk::snell {
namespace {

using net::testconn::AsString;
using net::testconn::ScriptConn;
using testing::Bytes;
using testing::TestServer;

struct Dialer {
  netio::Addr server;
  std::string psk;
  int version;
  // Held through a pointer because Factory and Dial copy the Dialer; the copies all bump the same
  // counter.
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);

  Pool::Factory Factory() const {
    // Copies the Dialer as it is now, so server must be set before Factory is called.
    return [d = *this](Context) { return Dial(d); };
  }
  static netio::Task<Result<SnellPtr>> Dial(Dialer d) {
    ++*d.dials;
    auto tcp = co_await netio::DialTCP(d.server);
    if (!tcp) co_return Fail(tcp.error());
    co_return ClientStreamConn(*tcp, Bytes(d.psk), d.version);
  }
};

netio::Task<std::string> ReadToEnd(netio::Conn& c) {
  std::string out;
  std::vector<std::byte> b(4096);
  for (;;) {
    // Any error ends the loop, the peer's end and a failure alike, so callers compare the text to
    // tell them apart.
    auto r = co_await c.Read(b);
    if (!r) break;
    out += AsString(std::span(b).first(*r));
  }
  co_return out;
}

// One pooled request the way the outbound makes it; returns what came back.
netio::Task<Result<std::string>> Request(std::shared_ptr<Pool> pool, int version, std::string payload,
                                         bool read_peer_end = true, bool plain_calls = false) {
  auto c = co_await pool->Get();
  if (!c) co_return Fail(c.error());
  if (auto h = co_await WriteHeaderWithReuse(**c, "echo.test", 7, version, true); !h) {
    (void)(*c)->Close();
    co_return Fail(h.error());
  }
  (*c)->MarkReusable();
  if (auto w = co_await (*c)->Write(Bytes(payload)); !w) co_return Fail(w.error());
  std::string got;
  // CloseWrite can return before the end chunk is out: a spawned coroutine writes it while
  // ReadToEnd waits for the echo and the peer's end.
  if (plain_calls) {
    (void)(*c)->CloseWrite();
    got = co_await ReadToEnd(**c);
    if (auto r = (*c)->Close(); !r) co_return Fail(r.error());
    co_return got;
  }
  if (auto r = co_await (*c)->CloseWriteAsync(); !r) co_return Fail(r.error());
  // Skipping this read leaves peer_closed_ false, so CloseAsync closes the connection instead of
  // pooling it.
  if (read_peer_end) got = co_await ReadToEnd(**c);
  if (auto r = co_await (*c)->CloseAsync(); !r) co_return Fail(r.error());
  co_return got;
}

class SnellPool : public ::testing::TestWithParam<int> {};

TEST_P(SnellPool, FinishedConnectionIsReused) {
  int version = GetParam();
  TestServer server{.psk = "pool-psk", .version = version};
  Dialer d{.psk = "pool-psk", .version = version};
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    d.server = server.Start(co_await boost::asio::this_coro::executor);
    auto pool = Pool::New(d.Factory());
    auto one = co_await Request(pool, version, "first request");
    CO_ASSERT_TRUE(one);
    EXPECT_EQ(*one, "first request");
    EXPECT_EQ(pool->IdleCount(), 1u);
    // This request runs on the connection the first one returned and ends through the plain calls,
    // so both ways of ending must leave it reusable.
    auto two = co_await Request(pool, version, "second", true, /*plain_calls=*/true);
    CO_ASSERT_TRUE(two);
    EXPECT_EQ(*two, "second");
    EXPECT_EQ(pool->IdleCount(), 1u);
    auto three = co_await Request(pool, version, std::string(50000, 't'));
    CO_ASSERT_TRUE(three);
    EXPECT_EQ(three->size(), 50000u);
    server.Stop();
  });
  // Three requests over one dial and one accepted connection: the second and third reused the
  // first one's.
  EXPECT_EQ(*d.dials, 1);
  EXPECT_EQ(server.accepted, 1);
  EXPECT_EQ(server.requests, 3);
}

TEST_P(SnellPool, ConnectionWhosePeerDidNotEndIsClosed) {
  int version = GetParam();
  TestServer server{.psk = "pool-psk", .version = version};
  Dialer d{.psk = "pool-psk", .version = version};
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    d.server = server.Start(co_await boost::asio::this_coro::executor);
    auto pool = Pool::New(d.Factory());
    CO_ASSERT_TRUE(co_await Request(pool, version, "unread", /*read_peer_end=*/false));
    EXPECT_EQ(pool->IdleCount(), 0u);
    auto again = co_await Request(pool, version, "fresh");
    CO_ASSERT_TRUE(again);
    EXPECT_EQ(*again, "fresh");
    server.Stop();
  });
  EXPECT_EQ(*d.dials, 2);
}

INSTANTIATE_TEST_SUITE_P(Versions, SnellPool, ::testing::Values(2, 4));

// Idle connections over scripted streams: what the pool closes shows on the stream.
struct Idle {
  // Indexed by creation order. Holding the streams here lets a test read closed after the pool has
  // dropped the connection.
  std::vector<std::shared_ptr<ScriptConn>> streams;
  SnellPtr Make() {
    streams.push_back(std::make_shared<ScriptConn>());
    return std::make_shared<Snell>(streams.back(), false);
  }
};

TEST(SnellPoolIdle, AgeLimitAndCapacity) {
  auto now = std::make_shared<TimePoint>(Clock::now());
  Idle idle;
  int made = 0;
  auto pool = Pool::New(
      [&](Context) -> netio::Task<Result<SnellPtr>> {
        // Counts dials only; the connections the test makes itself for Put do not pass through
        // here.
        ++made;
        co_return idle.Make();
      },
      [now] { return *now; });
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    for (int i = 0; i < 11; ++i) co_await pool->Put(idle.Make());
    EXPECT_EQ(pool->IdleCount(), 10u);
    EXPECT_TRUE(idle.streams[10]->closed);  // the eleventh did not fit
    for (int i = 0; i < 10; ++i) EXPECT_EQ(idle.streams[size_t(i)]->written.size(), 0u) << "marker is an empty write";
    *now += std::chrono::milliseconds(15000);  // still young enough
    // At exactly 15000 ms an entry is still handed out, and stream 0, the first one put in, comes
    // first.
    auto a = co_await pool->Get();
    CO_ASSERT_TRUE(a);
    EXPECT_EQ((*a)->snell()->Stream(), idle.streams[0]);
    *now += std::chrono::milliseconds(1);  // the rest are 15001 ms idle now
    // Streams 1 to 9 are now over the limit, so Get closes all nine and dials once, which brings
    // made to 1.
    auto b = co_await pool->Get();
    CO_ASSERT_TRUE(b);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(pool->IdleCount(), 0u);
    for (size_t i = 1; i < 10; ++i) EXPECT_TRUE(idle.streams[i]->closed);
    (void)(*a)->Close();
    (void)(*b)->Close();
  });
}

TEST(SnellPoolIdle, ReleasedPoolClosesItsIdleConnections) {
  Idle idle;
  auto pool = Pool::New([](Context) -> netio::Task<Result<SnellPtr>> { co_return Fail(Error("no dial")); });
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    co_await pool->Put(idle.Make());
    co_await pool->Put(idle.Make());
    // Still open here, so the closes checked below come from releasing the pool.
    EXPECT_FALSE(idle.streams[0]->closed);
    pool.reset();  // while the connections' executor still runs
    EXPECT_TRUE(idle.streams[0]->closed);
    EXPECT_TRUE(idle.streams[1]->closed);
  });
}

// Requests from tasks on several threads share the pool; connections move between strands.
TEST(SnellPoolConcurrency, ParallelRequestsShareConnections) {
  constexpr int kTasks = 8, kRounds = 6;
  TestServer server{.psk = "mt-psk", .version = 4};
  boost::asio::io_context io;
  Dialer d{.psk = "mt-psk", .version = 4};
  d.server = server.Start(boost::asio::make_strand(io));
  auto pool = Pool::New(d.Factory());
  std::atomic<int> ok{0}, done{0};
  for (int t = 0; t < kTasks; ++t) {
    // State is passed as parameters, which the coroutine frame copies; captures would be gone with
    // the temporary lambda while the task still ran.
    boost::asio::co_spawn(
        boost::asio::make_strand(io),
        [](std::shared_ptr<Pool> pool, int t, std::atomic<int>* ok, std::atomic<int>* done,
           TestServer* server) -> netio::Task<void> {
          for (int i = 0; i < kRounds; ++i) {
            std::string payload = "task " + std::to_string(t) + " round " + std::to_string(i);
            // Odd rounds end through the plain calls and even ones through the awaited calls, so
            // both kinds mix on the shared connections.
            auto r = co_await Request(pool, 4, payload, true, i % 2 == 1);
            if (r && *r == payload) ++*ok;
          }
          // Each increment yields a different value, so exactly one task sees 8, and it stops the
          // server when the others have finished their rounds.
          if (++*done == kTasks) server->Stop();
        }(pool, t, &ok, &done, &server),
        boost::asio::detached);
  }
  pool.reset();  // the last task to finish releases it, which closes the idle connections
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, kTasks * kRounds);
  // At most eight requests run at once, so 48 requests stay within 10 dials only if connections
  // come back to the pool.
  EXPECT_LE(*d.dials, kTasks + 2);  // reuse: far fewer dials than requests
  EXPECT_EQ(server.requests, kTasks * kRounds);
}

}  // namespace
}  // namespace zelk::snell
