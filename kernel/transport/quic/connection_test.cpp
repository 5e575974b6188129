// The client against a real QUIC server: ngtcp2's example server from Debian (package
// ngtcp2-server, /usr/sbin/gtlsserver), which answers HTTP/3 requests with files. The test
// speaks just enough HTTP/3 (RFC 9114) to fetch a file: a control stream with empty
// SETTINGS and one request whose QPACK field section uses the static table only.
#include "kernel/transport/quic/connection.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::quic {
namespace {

using zelk::testing::RunTask;
namespace asio = boost::asio;

// One HTTP/3 frame.
void PutFrame(std::vector<uint8_t>& out, uint64_t type, const std::vector<uint8_t>& body) {
  wire::Writer(out).Varint(type);
  wire::Writer(out).Varint(body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// A GET as a QPACK field section with the static table only (RFC 9204 appendix A indices:
// 0 :authority, 1 :path, 17 :method GET, 23 :scheme https).
std::vector<uint8_t> GetRequest(const std::string& authority, const std::string& path) {
  std::vector<uint8_t> fields = {0x00, 0x00, 0xc0 | 17, 0xc0 | 23};
  fields.push_back(0x50 | 0);
  fields.push_back(static_cast<uint8_t>(authority.size()));
  fields.insert(fields.end(), authority.begin(), authority.end());
  fields.push_back(0x50 | 1);
  fields.push_back(static_cast<uint8_t>(path.size()));
  fields.insert(fields.end(), path.begin(), path.end());
  std::vector<uint8_t> out;
  PutFrame(out, 0x01, fields);
  return out;
}

struct Fetched {
  std::vector<uint8_t> headers;
  std::vector<uint8_t> body;
};

// Splits an HTTP/3 response stream into its HEADERS block and the DATA it carries.
std::optional<Fetched> ParseResponse(const std::vector<uint8_t>& stream) {
  Fetched out;
  wire::Reader r(stream);
  while (!r.Empty()) {
    uint64_t type = 0;
    wire::ByteView body;
    if (!r.Varint(type) || !r.VarintBytes(body)) return std::nullopt;
    if (type == 0x01 && out.headers.empty()) out.headers.assign(body.begin(), body.end());
    if (type == 0x00) out.body.insert(out.body.end(), body.begin(), body.end());
  }
  return out;
}

class NgtcpPeerTest : public testing::NgtcpServerTest {
 protected:
  // The one control stream HTTP/3 asks of each side, with its SETTINGS.
  netio::Task<Result<std::shared_ptr<Stream>>> OpenControl(Connection& conn) {
    auto control = co_await conn.OpenStream(false);
    if (!control) co_return Fail(control.error());
    std::vector<uint8_t> preface = {0x00};  // stream type: control
    PutFrame(preface, 0x04, {});            // SETTINGS, all defaults
    if (auto w = co_await (*control)->Write(std::as_bytes(std::span(preface))); !w) co_return Fail(w.error());
    co_return *control;
  }

  // Fetches a path over one request stream.
  netio::Task<Result<std::vector<uint8_t>>> Get(Connection& conn, const std::string& path) {
    auto req = co_await conn.OpenStream(true);
    if (!req) co_return Fail(req.error());
    auto request = GetRequest("example.test", path);
    if (auto w = co_await (*req)->Write(std::as_bytes(std::span(request))); !w) co_return Fail(w.error());
    if (auto c = (*req)->CloseWrite(); !c) co_return Fail(c.error());
    std::vector<uint8_t> response;
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
      auto n = co_await (*req)->Read(buf);
      if (!n) {
        if (n.error().Is(ErrorKind::kEof)) break;
        co_return Fail(n.error());
      }
      auto* p = reinterpret_cast<const uint8_t*>(buf.data());
      response.insert(response.end(), p, p + *n);
    }
    co_return response;
  }
};

TEST_F(NgtcpPeerTest, HandshakeStreamAndTenMebibyteDownload) {
  const auto small = testing::TestBytes(3000);
  const auto big = testing::TestBytes(10 << 20);
  std::ofstream(htdocs_ / "small", std::ios::binary).write(reinterpret_cast<const char*>(small.data()), small.size());
  std::ofstream(htdocs_ / "big", std::ios::binary).write(reinterpret_cast<const char*>(big.data()), big.size());
  Serve();
  RunTask([&]() -> netio::Task<void> {
    auto conn = co_await DialPeer();
    if (!conn) ADD_FAILURE() << conn.error().Message() << "\n" << ServerLog();
    CO_ASSERT_TRUE(conn.has_value());
    EXPECT_EQ((*conn)->TlsState().negotiated_protocol, "h3");
    EXPECT_EQ((*conn)->TlsState().version, tls::kVersionTLS13);
    auto exported = (*conn)->ExportKeyingMaterial("EXPORTER-test", {}, 32);
    EXPECT_TRUE(exported && exported->size() == 32);

    auto control = co_await OpenControl(**conn);
    CO_ASSERT_TRUE(control.has_value());
    auto got = co_await Get(**conn, "/small");
    if (!got) ADD_FAILURE() << got.error().Message() << "\n" << ServerLog();
    CO_ASSERT_TRUE(got.has_value());
    auto parsed = ParseResponse(*got);
    CO_ASSERT_TRUE(parsed.has_value());
    EXPECT_FALSE(parsed->headers.empty());
    EXPECT_EQ(parsed->body, small);

    const auto start = std::chrono::steady_clock::now();
    auto big_got = co_await Get(**conn, "/big");
    const auto took = std::chrono::steady_clock::now() - start;
    if (!big_got) ADD_FAILURE() << big_got.error().Message() << "\n" << ServerLog();
    CO_ASSERT_TRUE(big_got.has_value());
    auto big_parsed = ParseResponse(*big_got);
    CO_ASSERT_TRUE(big_parsed.has_value());
    EXPECT_EQ(big_parsed->body.size(), big.size());
    EXPECT_EQ(testing::Sha256Hex(big_parsed->body), testing::Sha256Hex(big));
    const auto stats = (*conn)->GetStats();
    EXPECT_GT(stats.smoothed_rtt, 0);
    EXPECT_GT(stats.packets_received, 7000u);
    // ngtcp2 issued connection IDs beyond its first, which we took; we issued ours to it.
    EXPECT_GT(stats.peer_connection_ids, 1u);
    EXPECT_EQ(stats.connection_ids_issued, 3u);
    std::printf("10 MiB in %.3f s; %llu packets received, %llu sent, %llu lost, max datagram %zu\n",
                std::chrono::duration<double>(took).count(), static_cast<unsigned long long>(stats.packets_received),
                static_cast<unsigned long long>(stats.packets_sent),
                static_cast<unsigned long long>(stats.packets_lost), stats.max_datagram_size);
    EXPECT_TRUE((*conn)->CloseWithError(0, "done"));
  });
}

// A hostile "server" that answers every datagram with garbage: random bytes, the client's own
// packet cut short or bit-flipped, a Version Negotiation for someone else, a Retry with a
// bad tag. The client drops all of it and fails with a clear timeout, never a crash.
TEST(HostilePeer, GarbageAnswersEndInAHandshakeTimeout) {
  RunTask([&]() -> netio::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = netio::NewUdpConn(asio::ip::udp::socket(ex, {asio::ip::make_address("127.0.0.1"), 0}));
    // The peer comes in as a parameter: a coroutine lambda's captures die with the lambda.
    auto hostile = [](netio::PacketConnPtr server) -> netio::Task<void> {
      std::vector<std::byte> buf(2048);
      uint32_t x = 12345;
      for (int round = 0;; ++round) {
        auto r = co_await server->ReadFrom(buf);
        if (!r) co_return;
        std::vector<std::byte> reply(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->n));
        switch (round % 5) {
          case 0:
            for (auto& b : reply) x ^= x << 13, x ^= x >> 17, x ^= x << 5, b = static_cast<std::byte>(x);
            break;
          case 1:
            reply.resize(reply.size() / 3);
            break;
          case 2:
            reply[reply.size() / 2] ^= std::byte{0x40};
            break;
          case 3:
            reply = std::vector<std::byte>(reply.size(), std::byte{0xc0});
            break;
          default:
            reply.resize(40);
            reply[0] = std::byte{0xf0};  // a Retry whose tag cannot match
            break;
        }
        (void)co_await server->WriteTo(reply, r->from);
      }
    };
    asio::co_spawn(ex, hostile(server), asio::detached);
    tls::testing::TestPki pki;
    auto tls = pki.Config("example.test");
    tls->NextProtos = {"h3"};
    auto pc = netio::NewUdpConn(asio::ip::udp::socket(ex, {asio::ip::make_address("127.0.0.1"), 0}));
    Config config;
    config.handshake_timeout = std::chrono::milliseconds(1500);
    auto conn = co_await Dial(pc, server->LocalAddr(), tls, config);
    CO_ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().IsTimeout()) << conn.error().Message();
    EXPECT_NE(conn.error().Message().find("handshake"), std::string::npos);
    (void)server->Close();
  });
}

// Address validation (the server answers the first Initial with a Retry) and a lossy path
// (the server drops a share of what it sends and receives), each with a download checked by
// digest.
TEST_F(NgtcpPeerTest, RetryAndLossyPathsStillDeliverEveryByte) {
  const auto file = testing::TestBytes(1 << 20);
  std::ofstream(htdocs_ / "file", std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  struct Case {
    const char* name;
    std::vector<std::string> server_flags;
  } cases[] = {
      {"retry", {"-V"}},
      {"five percent loss both ways", {"-t", "0.05", "-r", "0.05"}},
      {"version 1 with 20-byte connection ids", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.server_flags);
    RunTask([&]() -> netio::Task<void> {
      Config config;
      if (std::string_view(c.name).find("20-byte") != std::string_view::npos) config.connection_id_length = 20;
      auto conn = co_await DialPeer(config);
      if (!conn) ADD_FAILURE() << conn.error().Message() << "\n" << ServerLog();
      CO_ASSERT_TRUE(conn.has_value());
      auto control = co_await OpenControl(**conn);
      CO_ASSERT_TRUE(control.has_value());
      auto got = co_await Get(**conn, "/file");
      if (!got) ADD_FAILURE() << got.error().Message() << "\n" << ServerLog();
      CO_ASSERT_TRUE(got.has_value());
      auto parsed = ParseResponse(*got);
      CO_ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(testing::Sha256Hex(parsed->body), testing::Sha256Hex(file));
      const auto stats = (*conn)->GetStats();
      std::printf("%s: %llu packets received, %llu sent, %llu declared lost\n", c.name,
                  static_cast<unsigned long long>(stats.packets_received),
                  static_cast<unsigned long long>(stats.packets_sent),
                  static_cast<unsigned long long>(stats.packets_lost));
      EXPECT_TRUE((*conn)->CloseWithError(0, ""));
    });
    server_.reset();
  }
}

// Session resumption and 0-RTT against ngtcp2's server: a ticket from a first connection;
// then a dial that returns before the handshake ends and a GET in 0-RTT packets, which the
// server takes; then, the server restarted with new ticket keys, the same GET refused in
// 0-RTT and sent again at 1-RTT. A relay holds the server's answers until our 0-RTT left.
TEST_F(NgtcpPeerTest, ResumesWithZeroRttTakenAndRefused) {
  const auto file = testing::TestBytes(50000);
  std::ofstream(htdocs_ / "file", std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  auto cache = std::make_shared<tls::ClientSessionCache>();
  // A GET over the connection, the body checked; then the ticket it brought awaited.
  auto fetch = [&](Connection& conn) -> netio::Task<void> {
    auto control = co_await OpenControl(conn);
    CO_ASSERT_TRUE(control.has_value());
    auto got = co_await Get(conn, "/file");
    if (!got) ADD_FAILURE() << got.error().Message() << "\n" << ServerLog();
    CO_ASSERT_TRUE(got.has_value());
    auto parsed = ParseResponse(*got);
    CO_ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(testing::Sha256Hex(parsed->body), testing::Sha256Hex(file));
    EXPECT_TRUE(co_await testing::WaitUntil([&] { return cache->Size() > 0; })) << "no ticket arrived";
  };
  auto early_dial = [&](uint16_t port) -> netio::Task<Result<std::shared_ptr<Connection>>> {
    auto ex = co_await asio::this_coro::executor;
    auto pc = netio::NewUdpConn(asio::ip::udp::socket(ex, {asio::ip::make_address("127.0.0.1"), 0}));
    auto tls = pki_.Config("example.test");
    tls->NextProtos = {"h3"};
    Config config;
    config.session_cache = cache;
    config.early_data = true;
    co_return co_await Dial(pc, netio::Addr::FromIP("udp", asio::ip::make_address("127.0.0.1"), port), tls, config);
  };
  Serve();
  RunTask([&]() -> netio::Task<void> {
    Config config;
    config.session_cache = cache;
    auto conn = co_await DialPeer(config);
    CO_ASSERT_TRUE(conn.has_value());
    EXPECT_FALSE((*conn)->TlsState().did_resume);
    co_await fetch(**conn);
    EXPECT_TRUE((*conn)->CloseWithError(0, ""));
  });
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "server restarted: 0-RTT refused" : "0-RTT taken");
    if (restarted) {
      server_.reset();
      Serve();
      // Up again before the one ticket is offered.
      RunTask([&]() -> netio::Task<void> {
        auto conn = co_await DialPeer();
        CO_ASSERT_TRUE(conn.has_value());
        EXPECT_TRUE((*conn)->CloseWithError(0, ""));
      });
    }
    testing::ZeroRttGate gate(port_);
    gate.Arm();
    RunTask([&]() -> netio::Task<void> {
      auto conn = co_await early_dial(gate.Port());
      if (!conn) ADD_FAILURE() << conn.error().Message() << "\n" << ServerLog();
      CO_ASSERT_TRUE(conn.has_value());
      // The server's answers are held: the dial returned on the 0-RTT keys.
      EXPECT_FALSE((*conn)->TlsState().handshake_complete);
      EXPECT_FALSE((*conn)->ExportKeyingMaterial("EXPORTER-test", {}, 32));
      co_await fetch(**conn);
      CO_ASSERT_TRUE((co_await (*conn)->HandshakeComplete()).has_value());
      const auto& state = (*conn)->TlsState();
      EXPECT_EQ(state.did_resume, !restarted);
      EXPECT_EQ(state.early_data_accepted, !restarted);
      EXPECT_TRUE((*conn)->ExportKeyingMaterial("EXPORTER-test", {}, 32));
      const auto stats = (*conn)->GetStats();
      EXPECT_GT(stats.zero_rtt_packets_sent, 0u);
      EXPECT_EQ(stats.zero_rtt_packets_refused > 0, restarted);
      EXPECT_GT(gate.ZeroRttDatagrams(), 0);
      EXPECT_TRUE((*conn)->CloseWithError(0, ""));
    });
  }
}

}  // namespace
}  // namespace zelk::quic
