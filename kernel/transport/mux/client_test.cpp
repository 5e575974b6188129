/*
 * Runs the multiplex client against loopback dialers. The parameterised tests repeat stream echo,
 * packet flow and refusal for each framing, with and without padding as listed, while the plain
 * tests cover option defaults, pool limits and Reset during a dial. The loopback tests drive the
 * client inside RunTask and call Reset before their coroutine ends. Checks inside coroutines use
 * the CO_ASSERT macros, because gtest's ASSERT macros contain a plain return, which a coroutine
 * does not allow.
 */
#include "kernel/transport/mux/client.h"

#include <gtest/gtest.h>

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/testing/read_all.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/mux/test_support.h"

namespace zelk::mux {
namespace {

using testing::RunTask;
using testsupport::Bytes;
using testsupport::LoopbackDialer;

struct Case {
  std::string protocol;
  bool padding;
};

// Seeded, so a failure repeats with the same bytes. The data may hold any byte value, zero
// included.
std::string Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

std::shared_ptr<Client> MakeClient(std::shared_ptr<api::Dialer> dialer, std::string protocol, bool padding = false) {
  ClientOptions o;
  o.dialer = std::move(dialer);
  o.protocol = std::move(protocol);
  o.padding = padding;
  auto c = Client::New(std::move(o));
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}

netio::Addr Dest(uint16_t port = 80) { return netio::Addr::FromFqdn("tcp", "example.test", port); }

class ClientTest : public ::testing::TestWithParam<Case> {};

// Many streams at once, each with its own data, half-closed by the client: the echo comes back
// whole and then the stream ends.
TEST_P(ClientTest, ConcurrentStreamsEchoAndHalfClose) {
  // The dialer is kept in a variable so that its dial count and last address can be checked after
  // the run.
  auto dialer = std::make_shared<LoopbackDialer>();
  auto client = MakeClient(dialer, GetParam().protocol, GetParam().padding);
  constexpr int kStreams = 24;
  std::atomic<int> good{0};
  RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::atomic<int> done{0};
    for (int i = 0; i < kStreams; ++i) {
      boost::asio::co_spawn(
          ex,
          [&, i]() -> netio::Task<void> {
            // Each stream differs in length as well as content, from 100,000 to 122,471 bytes, so
            // data that strays into another stream or is cut short fails the comparison.
            auto data = Random(100'000 + i * 977, i);
            auto c = co_await client->DialContext(Context::Background(), Dest());
            if (c) {
              // Writing everything before reading fills the windows on the way back: the echo
              // must keep flowing while the reader is not reading yet.
              boost::asio::co_spawn(
                  ex,
                  [c = *c, data]() -> netio::Task<void> {
                    (void)co_await c->Write(Bytes(data));
                    (void)c->CloseWrite();
                  },
                  boost::asio::detached);
              // ReadAll returns only when the stream ends, which is why the writer half-closes
              // after its data. The writer holds its own copies of the conn and the data, as it
              // runs detached from this coroutine.
              auto echoed = co_await testing::ReadAll(*c);
              if (echoed == data) ++good;
            }
            // Counted on failure too; otherwise the wait below would never finish after a failed
            // dial.
            ++done;
          },
          boost::asio::detached);
    }
    // The spawned coroutines refer to done and other locals by reference, so this frame must
    // outlive their use of them.
    while (done < kStreams) {
      boost::asio::steady_timer t(ex, std::chrono::milliseconds(5));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    client->Reset();
  });
  EXPECT_EQ(good, kStreams);
  EXPECT_EQ(dialer->last_address, "tcp mux.zelk.arpa:444");
  // min-streams is 8 by default: 24 concurrent streams need three connections.
  EXPECT_GE(dialer->dials, 3);
}

TEST_P(ClientTest, PacketFlowEchoesDatagrams) {
  auto client = MakeClient(std::make_shared<LoopbackDialer>(), GetParam().protocol, GetParam().padding);
  RunTask([&]() -> netio::Task<void> {
    auto dest = netio::Addr::FromIP("udp", *netio::ParseIP("192.0.2.7"), 53);
    auto pc = co_await client->ListenPacket(Context::Background(), dest);
    CO_ASSERT_TRUE(pc);
    // Sizes of 1, 1500 and 700 bytes fit the 2048-byte read buffer, so nothing is cut. The three
    // are sent before the first read, which also checks that boundaries and order survive the
    // stream.
    std::vector<std::string> sent{"a", std::string(1500, 'x'), Random(700, 3)};
    for (auto& d : sent) CO_ASSERT_TRUE(co_await (*pc)->WriteTo(Bytes(d), dest));
    for (auto& d : sent) {
      std::array<std::byte, 2048> b{};
      auto r = co_await (*pc)->ReadFrom(b);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), r->n), d);
      // The source is not carried with the datagram: the flow reports the destination it was
      // opened with.
      EXPECT_EQ(r->from, dest);
    }
    client->Reset();
  });
}

TEST_P(ClientTest, RefusedStreamReportsServerError) {
  auto client = MakeClient(std::make_shared<LoopbackDialer>(), GetParam().protocol, GetParam().padding);
  RunTask([&]() -> netio::Task<void> {
    // Port 1 is the destination that gets refused here. The dial itself still succeeds, because
    // the status is read only with the first Read.
    auto c = co_await client->DialContext(Context::Background(), Dest(1));
    CO_ASSERT_TRUE(c);
    std::array<std::byte, 16> b{};
    auto r = co_await (*c)->Read(b);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "refused: example.test");
    // The session survives a refused stream.
    auto ok = co_await client->DialContext(Context::Background(), Dest());
    CO_ASSERT_TRUE(ok);
    CO_ASSERT_TRUE(co_await (*ok)->Write(Bytes("ping")));
    std::array<std::byte, 4> echo{};
    // This read takes the status first and then the four echoed bytes.
    CO_ASSERT_TRUE(co_await netio::ReadFull(**ok, echo));
    client->Reset();
  });
}

INSTANTIATE_TEST_SUITE_P(Framings, ClientTest,
                         ::testing::Values(Case{"smux", false}, Case{"smux", true}, Case{"yamux", false},
                                           Case{"yamux", true}, Case{"h2mux", false}, Case{"", true}),
                         [](const auto& info) {
                           // A gtest parameter name cannot be empty, so the empty protocol is
                           // given a word of its own.
                           return (info.param.protocol.empty() ? std::string("default") : info.param.protocol) +
                                  (info.param.padding ? "Padded" : "Plain");
                         });

TEST(ClientOptionsTest, Defaults) {
  struct Row {
    int max_connections, min_streams, max_streams, want_min;
  } rows[] = {{0, 0, 0, 8}, {0, 3, 0, 8}, {2, 3, 0, 3}, {0, 3, 4, 3}};
  for (auto r : rows) {
    // No dialer is set: New only checks and stores the options, and nothing is dialled before the
    // first stream.
    ClientOptions o{.protocol = "smux",
                    .max_connections = r.max_connections,
                    .min_streams = r.min_streams,
                    .max_streams = r.max_streams};
    auto c = Client::New(o);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->options().min_streams, r.want_min);
  }
  auto bad = Client::New({.protocol = "quic"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown protocol: quic");
  EXPECT_EQ(ParseProtocol(""), Protocol::kH2mux);
}

TEST(ClientPoolTest, LimitsConnectionsAndStreams) {
  auto dialer = std::make_shared<LoopbackDialer>();
  // max_connections is set, so min_streams stays 0 and a new connection is wanted only when no
  // session has room.
  auto c = Client::New({.dialer = dialer, .protocol = "yamux", .max_connections = 1, .max_streams = 2});
  ASSERT_TRUE(c);
  auto client = *c;
  RunTask([&]() -> netio::Task<void> {
    auto a = co_await client->DialContext(Context::Background(), Dest());
    // Joins the first session, which has 1 stream of its 2.
    auto b = co_await client->DialContext(Context::Background(), Dest());
    CO_ASSERT_TRUE(a && b);
    // The only session is now full and is passed over, and with 1 connection open of 1 allowed no
    // dial may start, so the pick fails.
    auto third = co_await client->DialContext(Context::Background(), Dest());
    EXPECT_FALSE(third);
    EXPECT_EQ(client->NumSessions(), 1u);
    client->Reset();
  });
  EXPECT_EQ(dialer->dials, 1);
}

// A dialer that never answers until its context ends.
class HangingDialer final : public api::Dialer {
 public:
  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string, std::string) override {
    // Ends when Reset calls the cancel function kept for this dial, or else at the client's own
    // time-out.
    co_await ctx.Wait();
    co_return Fail(*ctx.Err());
  }
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context, std::string, std::string, api::AddrPort) override {
    co_return Fail(Error("no udp"));
  }
};

TEST(ClientPoolTest, ResetEndsDialsInProgress) {
  auto client = MakeClient(std::make_shared<HangingDialer>(), "smux");
  auto start = Clock::now();
  RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        ex,
        [&]() -> netio::Task<void> {
          // The delay lets the dial below get under way, so that Reset meets it in progress rather
          // than an empty client.
          boost::asio::steady_timer t(ex, std::chrono::milliseconds(50));
          co_await t.async_wait(boost::asio::use_awaitable);
          client->Reset();
        },
        boost::asio::detached);
    // The failed pick is returned at once; OpenStream's second attempt is only for a session that
    // refuses to open a stream, so no new dial follows the reset.
    auto c = co_await client->DialContext(Context::Background(), Dest());
    EXPECT_FALSE(c);
  });
  // Well below the 5 s dial time-out.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace zelk::mux
