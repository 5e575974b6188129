// Connection IDs issued and taken, stateless resets and Retry between our own client and
// server (ngtcp2's client migrates to our IDs and passes our Retry in listener_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/transport/quic/core.h"
#include "kernel/transport/quic/crypto/packet_protection.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::quic {
namespace {

using zelk::testing::RunTask;
namespace asio = boost::asio;

// Each side issues three more IDs once the handshake is done and takes the other's.
TEST(ConnectionIds, EachSideIssuesAndTakesTheOthersIds) {
  tls::testing::TestPki pki;
  testing::ServerThread st;
  std::promise<Stats> server_stats;
  auto server_done = server_stats.get_future();
  testing::StartServer(st, testing::ServerTls(pki), [&server_stats](std::shared_ptr<Connection> c) {
    return testing::EchoStreams(c, &server_stats);
  });
  RunTask([&]() -> netio::Task<void> {
    auto conn = co_await testing::DialLocal(pki, st.port);
    CO_ASSERT_TRUE(conn.has_value());
    // The IDs come with the first 1-RTT packets; echoes until they are in, in case one was lost.
    const auto payload = testing::TestBytes(20 * 1000);
    for (int i = 0; i < 50 && (*conn)->GetStats().peer_connection_ids < kActiveConnectionIds; ++i) {
      CO_ASSERT_TRUE((co_await testing::EchoThrough(**conn, payload)).has_value());
    }
    CO_ASSERT_TRUE((co_await testing::EchoThrough(**conn, payload)).has_value());
    const Stats client = (*conn)->GetStats();
    EXPECT_TRUE((*conn)->CloseWithError(0, ""));
    // The close has to leave this strand before the server can see it: wait without blocking.
    auto ex = co_await asio::this_coro::executor;
    while (server_done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      asio::steady_timer t(ex, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    const Stats server = server_done.get();
    EXPECT_EQ(client.connection_ids_issued, kActiveConnectionIds - 1);
    EXPECT_EQ(server.connection_ids_issued, kActiveConnectionIds - 1);
    EXPECT_EQ(client.peer_connection_ids, kActiveConnectionIds);
    EXPECT_EQ(server.peer_connection_ids, kActiveConnectionIds);
  });
}

// A server that lost its connections (a restart on the same port with the same reset key)
// ends them with a stateless reset, which the client takes at once instead of waiting for its
// idle timeout.
TEST(StatelessReset, ARestartedServerWithTheSameKeyResetsItsPredecessorsConnections) {
  tls::testing::TestPki pki;
  Config server;
  server.stateless_reset_key.assign(32, 0x42);
  auto first = std::make_unique<testing::ServerThread>();
  testing::StartServer(
      *first, testing::ServerTls(pki), [](std::shared_ptr<Connection> c) { return testing::EchoStreams(c, nullptr); },
      server);
  const uint16_t port = first->port;
  RunTask([&]() -> netio::Task<void> {
    Config client;
    client.idle_timeout = std::chrono::seconds(60);
    auto conn = co_await testing::DialLocal(pki, port, client);
    CO_ASSERT_TRUE(conn.has_value());
    const auto payload = testing::TestBytes(10 * 1000);
    CO_ASSERT_TRUE((co_await testing::EchoThrough(**conn, payload)).has_value());

    first.reset();  // the socket closes first, so no CONNECTION_CLOSE gets out
    testing::ServerThread second;
    testing::StartServer(
        second, testing::ServerTls(pki), [](std::shared_ptr<Connection> c) { return testing::EchoStreams(c, nullptr); },
        server, port);
    const auto started = std::chrono::steady_clock::now();
    auto echoed = co_await testing::EchoThrough(**conn, payload);
    CO_ASSERT_FALSE(echoed.has_value());
    EXPECT_NE(echoed.error().Message().find("stateless reset"), std::string::npos) << echoed.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

    // A client of the new server is not disturbed.
    auto fresh = co_await testing::DialLocal(pki, port);
    CO_ASSERT_TRUE(fresh.has_value());
    CO_ASSERT_TRUE((co_await testing::EchoThrough(**fresh, payload)).has_value());
    EXPECT_TRUE((*fresh)->CloseWithError(0, ""));
  });
}

// A server that validates addresses answers a client's first Initial with a Retry whose tag
// checks against the client's original ID, in either version; the client comes back with the
// token and the connection carries data.
TEST(Retry, TheServerValidatesTheAddressFirstInBothVersions) {
  for (uint32_t version : {wire::kVersion1, wire::kVersion2}) {
    SCOPED_TRACE(version);
    tls::testing::TestPki pki;
    testing::ServerThread st;
    Config config;
    config.version = version;
    config.retry = true;
    testing::StartServer(
        st, testing::ServerTls(pki), [](std::shared_ptr<Connection> c) { return testing::EchoStreams(c, nullptr); },
        config);
    RunTask([&]() -> netio::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      // A bare Initial (its payload need not open: the Retry comes before any decryption).
      auto raw = netio::NewUdpConn(asio::ip::udp::socket(ex, {asio::ip::make_address("127.0.0.1"), 0}));
      const uint8_t dcid_bytes[8] = {9, 8, 7, 6, 5, 4, 3, 2}, scid_bytes[5] = {1, 1, 2, 3, 5};
      const wire::ConnectionId dcid(wire::ByteView(dcid_bytes, 8)), scid(wire::ByteView(scid_bytes, 5));
      wire::Bytes initial;
      wire::WriteLongHeader(initial, wire::PacketType::kInitial, version, dcid, scid, {}, 0, 4, 1200,
                            crypto::kAeadTagSize);
      initial.resize(1250, 0);
      const auto to = netio::Addr::FromIP("udp", asio::ip::make_address("127.0.0.1"), st.port);
      // Sent again while no answer comes (the server may still be starting, a datagram may drop).
      std::vector<std::byte> buf(2048);
      Result<netio::PacketConn::ReadResult> got = Fail(Error("no answer"));
      for (int attempt = 0; attempt < 20 && !got; ++attempt) {
        CO_ASSERT_TRUE((co_await raw->WriteTo(std::as_bytes(std::span(initial)), to)).has_value());
        (void)raw->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        got = co_await raw->ReadFrom(buf);
      }
      CO_ASSERT_TRUE(got.has_value());
      std::span<uint8_t> retry(reinterpret_cast<uint8_t*>(buf.data()), got->n);
      auto h = wire::ParseHeader(retry, 0);
      CO_ASSERT_TRUE(h.has_value());
      EXPECT_EQ(h->type, wire::PacketType::kRetry);
      EXPECT_EQ(h->version, version);
      EXPECT_TRUE(h->dcid == scid);
      EXPECT_FALSE(h->token.empty());
      EXPECT_TRUE(crypto::RetryTagValid(version, dcid.View(), retry));
      (void)raw->Close();

      auto conn = co_await testing::DialLocal(pki, st.port, config);
      CO_ASSERT_TRUE(conn.has_value());
      const auto payload = testing::TestBytes(200 * 1000);
      auto echoed = co_await testing::EchoThrough(**conn, payload);
      CO_ASSERT_TRUE(echoed.has_value());
      EXPECT_EQ(*echoed, payload);
      EXPECT_TRUE((*conn)->CloseWithError(0, ""));
    });
  }
}

}  // namespace
}  // namespace zelk::quic
