// Our server against a peer that misbehaves: datagrams of garbage and truncated packets,
// frames that break the stream limits, floods of small frames, fragment floods, and a client
// that opens stream after stream. The server must refuse what it must, keep serving the
// others, and hold bounded state throughout.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/transport/quic/core.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::quic {
namespace {

using zelk::testing::RunTask;
namespace asio = boost::asio;

netio::Task<void> EchoStream(std::shared_ptr<Stream> s) {
  auto all = co_await testing::ReadAll(*s);
  if (!all) co_return;
  if (co_await s->Write(std::as_bytes(std::span(*all)))) (void)s->CloseWrite();
}

// Echoes every stream of a connection; `peak_streams` gets the most streams the server kept.
netio::Task<void> EchoAll(std::shared_ptr<Connection> conn, std::atomic<uint64_t>* peak_streams,
                          std::atomic<uint64_t>* bytes_sent) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    const Stats st = conn->GetStats();
    if (peak_streams && st.streams > peak_streams->load()) peak_streams->store(st.streams);
    if (bytes_sent) bytes_sent->store(st.bytes_sent);
    auto s = co_await conn->AcceptStream(true);
    if (!s) co_return;
    asio::co_spawn(ex, EchoStream(*s), asio::detached);
  }
}

// A client whose machinery the test reaches, to send frames no well-behaved client would.
struct RawClient {
  std::shared_ptr<ConnectionCore> core;
  std::shared_ptr<Connection> conn;
};

netio::Task<Result<RawClient>> DialRaw(tls::testing::TestPki& pki, uint16_t port, Config config = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto pc = netio::NewUdpConn(asio::ip::udp::socket(ex, {asio::ip::make_address("127.0.0.1"), 0}));
  auto tls = pki.Config("example.test");
  tls->NextProtos = {"h3"};
  auto core = std::make_shared<ConnectionCore>(
      ex, pc, netio::Addr::FromIP("udp", asio::ip::make_address("127.0.0.1"), port), config, true);
  if (auto r = co_await core->RunClientHandshake(tls); !r) co_return Fail(r.error());
  co_return RawClient{core, std::make_shared<Connection>(core)};
}

// Waits for the connection's end (an accept never succeeds on a server that opens nothing).
netio::Task<std::string> CloseReasonOf(Connection& conn) {
  auto s = co_await conn.AcceptStream(false);
  if (s) co_return "still open";
  co_return conn.CloseReason() ? conn.CloseReason()->Message() : "no reason";
}

TEST(HostilePeer, TheServerSurvivesGarbageAndTruncatedDatagrams) {
  tls::testing::TestPki pki;
  testing::ServerThread st;
  testing::StartServer(st, testing::ServerTls(pki),
                       [](std::shared_ptr<Connection> c) { return EchoAll(c, nullptr, nullptr); });
  RunTask([&]() -> netio::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await DialRaw(pki, st.port);
    CO_ASSERT_TRUE(first.has_value());
    const auto payload = testing::TestBytes(100 * 1000);
    CO_ASSERT_TRUE((co_await testing::EchoThrough(*first->conn, payload)).has_value());

    // Datagrams of every kind of rubbish, from a socket of their own and from the client's own
    // address (which the server already knows).
    auto raw = netio::NewUdpConn(asio::ip::udp::socket(ex, {asio::ip::make_address("127.0.0.1"), 0}));
    const auto to = netio::Addr::FromIP("udp", asio::ip::make_address("127.0.0.1"), st.port);
    std::vector<std::vector<uint8_t>> junk;
    for (size_t n : {size_t{1}, size_t{7}, size_t{50}, size_t{1200}, size_t{1500}})
      junk.push_back(testing::TestBytes(n));
    // A long header announcing far more bytes than follow, and Initials cut at every length.
    wire::Bytes initial;
    const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    wire::WriteLongHeader(initial, wire::PacketType::kInitial, wire::kVersion1,
                          wire::ConnectionId(wire::ByteView(id, 8)), wire::ConnectionId(wire::ByteView(id, 4)), {}, 0,
                          4, 1300, crypto::kAeadTagSize);
    initial.resize(1250, 0x11);
    for (size_t cut = 1; cut < initial.size(); cut += 37) junk.emplace_back(initial.begin(), initial.begin() + cut);
    junk.push_back(initial);
    // Short headers with the server's likely ID length and random IDs.
    for (int i = 0; i < 20; ++i) {
      auto b = testing::TestBytes(60 + i);
      b[0] = 0x40 | (b[0] & 0x3f);
      junk.push_back(b);
    }
    for (const auto& j : junk) {
      CO_ASSERT_TRUE((co_await raw->WriteTo(std::as_bytes(std::span(j)), to)).has_value());
    }

    // The established connection and a new one both still work.
    CO_ASSERT_TRUE((co_await testing::EchoThrough(*first->conn, payload)).has_value());
    auto second = co_await DialRaw(pki, st.port);
    CO_ASSERT_TRUE(second.has_value());
    auto echoed = co_await testing::EchoThrough(*second->conn, payload);
    CO_ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(*echoed, payload);
    (void)raw->Close();
    EXPECT_TRUE(first->conn->CloseWithError(0, ""));
    EXPECT_TRUE(second->conn->CloseWithError(0, ""));
  });
}

// Frames that break the server's limits close the connection with the error RFC 9000 names.
TEST(HostilePeer, FramesBeyondTheLimitsCloseWithTheirErrors) {
  static const std::vector<uint8_t> kByte = {0x5a};
  static const std::vector<uint8_t> kMany = testing::TestBytes(500);
  struct Case {
    const char* why;
    std::function<std::vector<wire::Frame>()> frames;
    const char* error;
  } cases[] = {
      {"a stream above the limit",
       [] {
         return std::vector<wire::Frame>{wire::StreamFrame{4 * 10, 0, kByte, false}};
       },
       "STREAM_LIMIT_ERROR"},
      {"a server stream never opened",
       [] {
         return std::vector<wire::Frame>{wire::StreamFrame{1, 0, kByte, false}};
       },
       "STREAM_STATE_ERROR"},
      {"data beyond the stream window",
       [] {
         return std::vector<wire::Frame>{wire::StreamFrame{0, 64 * 1024 - 100, kMany, false}};
       },
       "FLOW_CONTROL_ERROR"},
      {"MAX_STREAM_DATA for the server's receive-only stream",
       [] {
         return std::vector<wire::Frame>{wire::StreamFrame{2, 0, kByte, false}, wire::MaxStreamDataFrame{2, 100}};
       },
       "STREAM_STATE_ERROR"},
      {"a window scattered with one-byte fragments",
       [] {
         std::vector<wire::Frame> f;
         for (uint64_t off = 1; off < 64 * 1024; off += 2) f.push_back(wire::StreamFrame{0, off, kByte, false});
         return f;
       },
       "PROTOCOL_VIOLATION"},
      {"HANDSHAKE_DONE from a client", [] { return std::vector<wire::Frame>{wire::HandshakeDoneFrame{}}; },
       "PROTOCOL_VIOLATION"},
      {"RETIRE_CONNECTION_ID of an ID never issued",
       [] { return std::vector<wire::Frame>{wire::RetireConnectionIdFrame{100}}; }, "PROTOCOL_VIOLATION"},
      {"more connection IDs than the server takes",
       [] {
         std::vector<wire::Frame> f;
         for (uint8_t i = 0; i < 5; ++i) {
           const uint8_t id[8] = {i, i, i, i, i, i, i, 0xee};
           f.push_back(wire::NewConnectionIdFrame{10u + i, 0, wire::ConnectionId(wire::ByteView(id, 8)), {}});
         }
         return f;
       },
       "CONNECTION_ID_LIMIT_ERROR"},
  };
  tls::testing::TestPki pki;
  testing::ServerThread st;
  Config server;
  server.max_incoming_bidi_streams = 10;
  server.stream_window = 64 * 1024;
  testing::StartServer(
      st, testing::ServerTls(pki), [](std::shared_ptr<Connection> c) { return EchoAll(c, nullptr, nullptr); }, server);
  RunTask([&]() -> netio::Task<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.why);
      auto client = co_await DialRaw(pki, st.port);
      CO_ASSERT_TRUE(client.has_value());
      for (auto& f : c.frames()) client->core->SendFrame(std::move(f));
      const std::string reason = co_await CloseReasonOf(*client->conn);
      EXPECT_NE(reason.find(std::string("peer closed with ") + c.error), std::string::npos) << reason;
    }
  });
}

// A client that opens stream after stream, a few at a time: the server lets it open more as
// each finishes (MAX_STREAMS), and keeps no more streams than it allows at once.
TEST(HostilePeer, StreamAfterStreamKeepsTheServersStreamsBounded) {
  tls::testing::TestPki pki;
  testing::ServerThread st;
  Config server;
  server.max_incoming_bidi_streams = 8;
  std::atomic<uint64_t> peak{0};
  testing::StartServer(
      st, testing::ServerTls(pki), [&peak](std::shared_ptr<Connection> c) { return EchoAll(c, &peak, nullptr); },
      server);
  RunTask([&]() -> netio::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto client = co_await DialRaw(pki, st.port);
    CO_ASSERT_TRUE(client.has_value());
    constexpr int kStreams = 400, kAtOnce = 4;
    // Each worker echoes its share of streams one after another; the last one to end wakes
    // the test.
    auto worker = [](std::shared_ptr<Connection> conn, int count, int* done, int* running,
                     asio::steady_timer* all_ended) -> netio::Task<void> {
      const auto payload = testing::TestBytes(3000);
      for (int i = 0; i < count; ++i) {
        auto r = co_await testing::EchoThrough(*conn, payload);
        if (!r || *r != payload) break;
        ++*done;
      }
      if (--*running == 0) all_ended->cancel();
    };
    int done[kAtOnce] = {};
    int running = kAtOnce;
    asio::steady_timer all_ended(ex, asio::steady_timer::time_point::max());
    for (int w = 0; w < kAtOnce; ++w) {
      asio::co_spawn(ex, worker(client->conn, kStreams / kAtOnce, &done[w], &running, &all_ended), asio::detached);
    }
    co_await all_ended.async_wait(asio::as_tuple(asio::use_awaitable));
    int total = 0;
    for (int d : done) total += d;
    EXPECT_EQ(total, kStreams);
    EXPECT_LE(peak.load(), 8u);
    EXPECT_LE(client->conn->GetStats().streams, static_cast<uint64_t>(kAtOnce));
    EXPECT_TRUE(client->conn->CloseWithError(0, ""));
  });
}

// A server that allows the most streams a limit can say: as each stream ends it may not raise
// the limit past 2^60 (the client would close with a frame error), so stream after stream is
// carried on one connection.
TEST(HostilePeer, AStreamLimitAtTheMostStaysThereAsStreamsEnd) {
  tls::testing::TestPki pki;
  testing::ServerThread st;
  Config server;
  server.max_incoming_bidi_streams = uint64_t{1} << 60;
  testing::StartServer(
      st, testing::ServerTls(pki), [](std::shared_ptr<Connection> c) { return EchoAll(c, nullptr, nullptr); }, server);
  RunTask([&]() -> netio::Task<void> {
    auto client = co_await DialRaw(pki, st.port);
    CO_ASSERT_TRUE(client.has_value());
    const auto payload = testing::TestBytes(3000);
    for (int i = 0; i < 5; ++i) {
      auto r = co_await testing::EchoThrough(*client->conn, payload);
      EXPECT_TRUE(r.has_value()) << "stream " << i << ": " << (r ? "" : r.error().Message());
      if (!r) break;
      EXPECT_TRUE(*r == payload);
    }
    EXPECT_FALSE(client->conn->CloseReason().has_value());
    EXPECT_TRUE(client->conn->CloseWithError(0, ""));
  });
}

// Tens of thousands of small frames that each ask for little or nothing: the connection keeps
// working, and the server's answers to a PATH_CHALLENGE flood stay a fraction of the flood.
TEST(HostilePeer, FloodsOfSmallFramesLeaveTheConnectionWorking) {
  tls::testing::TestPki pki;
  testing::ServerThread st;
  std::atomic<uint64_t> server_sent{0};
  testing::StartServer(st, testing::ServerTls(pki),
                       [&server_sent](std::shared_ptr<Connection> c) { return EchoAll(c, nullptr, &server_sent); });
  RunTask([&]() -> netio::Task<void> {
    auto client = co_await DialRaw(pki, st.port);
    CO_ASSERT_TRUE(client.has_value());
    const auto payload = testing::TestBytes(20 * 1000);
    CO_ASSERT_TRUE((co_await testing::EchoThrough(*client->conn, payload)).has_value());
    const uint64_t client_before = client->conn->GetStats().bytes_sent;
    const uint64_t server_before = server_sent.load();
    for (int i = 0; i < 20000; ++i) {
      switch (i % 8) {
        case 0:
          client->core->SendFrame(wire::PingFrame{});
          break;
        case 1:
          client->core->SendFrame(wire::MaxDataFrame{1});
          break;
        case 2:
          client->core->SendFrame(wire::DataBlockedFrame{static_cast<uint64_t>(i)});
          break;
        case 3:
          client->core->SendFrame(wire::StreamsBlockedFrame{true, 3});
          break;
        default:
          client->core->SendFrame(wire::PathChallengeFrame{{static_cast<uint8_t>(i), 1, 2, 3, 4, 5, 6, 7}});
          break;
      }
    }
    // The echo after the flood carries the server's latest count of bytes sent.
    auto echoed = co_await testing::EchoThrough(*client->conn, payload);
    CO_ASSERT_TRUE(echoed.has_value());
    CO_ASSERT_TRUE((co_await testing::EchoThrough(*client->conn, payload)).has_value());
    EXPECT_EQ(*echoed, payload);
    const uint64_t flood = client->conn->GetStats().bytes_sent - client_before;
    const uint64_t answers = server_sent.load() - server_before;
    EXPECT_GT(flood, 100u * 1000);
    EXPECT_LT(answers, flood / 2) << "server sent " << answers << " for a flood of " << flood;
    EXPECT_TRUE(client->conn->CloseWithError(0, ""));
  });
}

}  // namespace
}  // namespace zelk::quic
