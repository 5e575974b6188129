// The client's pool against our own server on loopback.
#include "kernel/transport/kcptun/client.h"

#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"
#include "kernel/transport/kcptun/server.h"
#include "kernel/transport/kcptun/test_support.h"

namespace zelk::kcptun {
namespace {

using namespace testing;  // NOLINT: test helpers

// Runs body against an echoing server on a loopback UDP socket, closed afterwards.
template <class Body>
void WithServer(const Config& config, Body body) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto socket = netio::NewUdpConn(asio::ip::udp::socket(ex, {asio::ip::make_address("127.0.0.1"), 0}));
    Server server(config);
    asio::co_spawn(
        ex,
        [&]() -> netio::Task<void> {
          (void)co_await server.Serve(socket, [ex](netio::ConnPtr c) {
            asio::co_spawn(ex, zelk::testing::Echo(std::move(c)), asio::detached);
          });
        },
        asio::detached);
    co_await body(socket->LocalAddr().port);
    (void)socket->Close();
  });
}

Config Fast(int conn) {
  Config c;
  c.Conn = conn;
  c.Mode = "fast3";
  return c;
}

// With three slots the first three streams dial, the fourth rides on the first session.
TEST(ClientPool, SlotsTakeTurns) {
  auto config = Fast(3);
  WithServer(config, [&](int port) -> netio::Task<void> {
    auto client = NewClient(config);
    int dials = 0;
    auto dial = DialUdp(port, &dials);
    std::vector<netio::ConnPtr> streams;
    for (int i = 0; i < 5; ++i) {
      auto s = co_await client->OpenStream(Context::Background(), dial);
      CO_ASSERT_TRUE(s.has_value());
      EXPECT_EQ(dials, std::min(i + 1, 3)) << i;
      streams.push_back(std::move(*s));
    }
    // Streams 0 and 3 share a session and its socket.
    EXPECT_EQ(streams[0]->LocalAddr(), streams[3]->LocalAddr());
    EXPECT_NE(streams[0]->LocalAddr(), streams[1]->LocalAddr());
    for (auto& s : streams) EXPECT_TRUE(co_await RoundTrip(*s, 3000));
    for (auto& s : streams) (void)s->Close();
    (void)client->Close();
  });
}

// A failing dial returns its error and leaves the slot to the next call.
TEST(ClientPool, FailedDialRetriesSameSlot) {
  auto config = Fast(2);
  WithServer(config, [&](int port) -> netio::Task<void> {
    auto client = NewClient(config);
    int dials = 0;
    auto good = DialUdp(port, &dials);
    DialFn bad = [](Context) -> netio::Task<Result<std::pair<netio::PacketConnPtr, netio::Addr>>> {
      co_return Fail(Error("dial refused"));
    };
    auto s = co_await client->OpenStream(Context::Background(), bad);
    CO_ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), "dial refused");
    std::vector<netio::ConnPtr> streams;
    for (int i = 0; i < 3; ++i) {
      auto ok = co_await client->OpenStream(Context::Background(), good);
      CO_ASSERT_TRUE(ok.has_value());
      streams.push_back(std::move(*ok));
    }
    // Slot 0 (after the failure), slot 1, then slot 0 again.
    EXPECT_EQ(dials, 2);
    EXPECT_EQ(streams[0]->LocalAddr(), streams[2]->LocalAddr());
    for (auto& st : streams) (void)st->Close();
    (void)client->Close();
  });
}

// A session whose socket failed is dead: the next stream gets a new session. Close ends the
// sessions, and streams opened after it still work.
TEST(ClientPool, DeadSessionIsReplacedAndCloseEndsSessions) {
  auto config = Fast(1);
  WithServer(config, [&](int port) -> netio::Task<void> {
    auto client = NewClient(config);
    std::vector<netio::PacketConnPtr> sockets;
    DialFn dial =
        [&, inner = DialUdp(port)](Context ctx) -> netio::Task<Result<std::pair<netio::PacketConnPtr, netio::Addr>>> {
      auto r = co_await inner(ctx);
      if (r) sockets.push_back(r->first);
      co_return r;
    };
    auto a = co_await client->OpenStream(Context::Background(), dial);
    CO_ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(co_await RoundTrip(**a, 1000));
    (void)sockets[0]->Close();
    std::vector<std::byte> buf(16);
    auto failed = co_await (*a)->Read(buf);
    EXPECT_FALSE(failed.has_value());
    auto b = co_await client->OpenStream(Context::Background(), dial);
    CO_ASSERT_TRUE(b.has_value());
    EXPECT_EQ(sockets.size(), 2u);
    EXPECT_TRUE(co_await RoundTrip(**b, 1000));
    EXPECT_TRUE(client->Close().has_value());
    EXPECT_FALSE((co_await (*b)->Write(std::as_bytes(std::span("x", 1)))).has_value());
    auto c = co_await client->OpenStream(Context::Background(), dial);
    CO_ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(co_await RoundTrip(**c, 1000));
    for (auto* s : {&*a, &*b, &*c}) (void)(*s)->Close();
    (void)client->Close();
  });
}

// With autoexpire a session past its age is replaced at its slot's next turn; the old one
// keeps its streams until the scavenger's first tick after its TTL ends, then closes (as
// does any session whose age and TTL are past by then).
TEST(ClientPool, ExpiredSessionReplacedThenScavenged) {
  auto config = Fast(1);
  config.AutoExpire = 1;
  config.ScavengeTTL = 1;
  WithServer(config, [&](int port) -> netio::Task<void> {
    auto client = NewClient(config);
    int dials = 0;
    auto dial = DialUdp(port, &dials);
    auto a = co_await client->OpenStream(Context::Background(), dial);
    CO_ASSERT_TRUE(a.has_value());
    auto b = co_await client->OpenStream(Context::Background(), dial);
    CO_ASSERT_TRUE(b.has_value());
    EXPECT_EQ(dials, 1);
    co_await net::testconn::Sleep(std::chrono::milliseconds(1200));
    auto c = co_await client->OpenStream(Context::Background(), dial);
    CO_ASSERT_TRUE(c.has_value());
    EXPECT_EQ(dials, 2);
    EXPECT_NE((*a)->LocalAddr(), (*c)->LocalAddr());
    EXPECT_TRUE(co_await RoundTrip(**a, 2000));
    // The scavenger ticks every 5 s from the first stream on.
    co_await net::testconn::Sleep(std::chrono::milliseconds(4500));
    std::vector<std::byte> buf(16);
    auto gone = co_await (*a)->Read(buf);
    EXPECT_FALSE(gone.has_value());
    // The second session's TTL ended by that tick too; the next stream gets a third.
    auto d = co_await client->OpenStream(Context::Background(), dial);
    CO_ASSERT_TRUE(d.has_value());
    EXPECT_EQ(dials, 3);
    EXPECT_TRUE(co_await RoundTrip(**d, 2000));
    for (auto* s : {&*a, &*b, &*c, &*d}) (void)(*s)->Close();
    (void)client->Close();
  });
}

}  // namespace
}  // namespace zelk::kcptun
