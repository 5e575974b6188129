// A server that speaks only the versions of its Config::versions: its Version Negotiation
// lists those, and clients of another version (ours, ngtcp2's from Debian's ngtcp2-client)
// are turned away, while clients of a listed one connect.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/quic/listener.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::quic {
namespace {

using zelk::testing::RunTask;
namespace asio = boost::asio;

// Joins the versions in hex with commas for the trace of a failing case: {0x1, 0x1a2a3a4a} gives
// "0x1,0x1a2a3a4a". An empty list gives an empty string, so the trace of such a server starts at
// the arrow.
std::string Names(const std::vector<uint32_t>& versions) {
  std::string out;
  for (uint32_t v : versions) out += fmt::format("{}{:#x}", out.empty() ? "" : ",", v);
  return out;
}

// A server of these versions on its own thread.
void StartOfVersions(testing::ServerThread& st, tls::testing::TestPki& pki, std::vector<uint32_t> versions,
                     std::function<netio::Task<void>(std::shared_ptr<Connection>)> handle) {
  // Everything but the version list keeps its Config default. An empty list is passed on as it is,
  // and the tests below expect such a server to speak both version 1 and version 2.
  Config server;
  server.versions = std::move(versions);
  testing::StartServer(st, testing::ServerTls(pki), std::move(handle), server);
}

// Each row pairs a server's list with the one version the client dials. The fifth row shows that a
// version listed second is accepted too, the last that an empty list does not turn version 2 away.
TEST(ListenerVersions, OurClientConnectsOnlyInAListedVersion) {
  struct Case {
    std::vector<uint32_t> server;
    uint32_t client;
    bool connects;
  } cases[] = {
      {{wire::kVersion1}, wire::kVersion1, true},
      {{wire::kVersion1}, wire::kVersion2, false},
      {{wire::kVersion2}, wire::kVersion2, true},
      {{wire::kVersion2}, wire::kVersion1, false},
      {{wire::kVersion2, wire::kVersion1}, wire::kVersion1, true},
      {{}, wire::kVersion2, true},
  };
  // Each row gets its own PKI, server thread and port, so no connection of an earlier row can
  // affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(Names(c.server) + " <- " + Names({c.client}));
    tls::testing::TestPki pki;
    testing::ServerThread st;
    StartOfVersions(st, pki, c.server,
                    [](std::shared_ptr<Connection> conn) { return testing::EchoStreams(conn, nullptr); });
    RunTask([&]() -> netio::Task<void> {
      Config client;
      client.version = c.client;
      // Bounds a dial that gets no usable answer, so a silent server fails the row instead of
      // hanging it.
      client.handshake_timeout = std::chrono::seconds(5);
      auto conn = co_await testing::DialLocal(pki, st.port, client);
      EXPECT_EQ(conn.has_value(), c.connects) << (conn ? "" : conn.error().Message());
      // The check above has already failed a row that should have connected. Here the error must
      // also be a version refusal, so a handshake that merely timed out does not pass as one;
      // returning then keeps the missing connection from being dereferenced.
      if (!conn) {
        EXPECT_TRUE(IsVersionRefused(conn.error())) << conn.error().Message();
        co_return;
      }
      // A completed handshake alone would not show that the agreed version carries stream data, so
      // three bytes go to the server and back.
      auto echoed = co_await testing::EchoThrough(**conn, {'v', 'e', 'r'});
      CO_ASSERT_TRUE(echoed.has_value());
      EXPECT_EQ(*echoed, (std::vector<uint8_t>{'v', 'e', 'r'}));
    });
  }
}

// A long header of `version` in a datagram of Initial size; the rest need not open.
std::vector<uint8_t> FirstDatagram(uint32_t version) {
  // 0xc3 sets the long header and fixed bits, and the version follows in network order: 0x1a2a3a4a
  // becomes 1a 2a 3a 4a. Then come two connection IDs of 8 bytes, each after its length, an empty
  // token and a two-byte varint length. 0x4496 without its two prefix bits is 1174, which is what
  // remains of 1200 bytes after these 26.
  std::vector<uint8_t> d = {0xc3,
                            uint8_t(version >> 24),
                            uint8_t(version >> 16),
                            uint8_t(version >> 8),
                            uint8_t(version),
                            8,
                            1,
                            2,
                            3,
                            4,
                            5,
                            6,
                            7,
                            8,
                            8,
                            9,
                            9,
                            9,
                            9,
                            9,
                            9,
                            9,
                            9,
                            0,
                            0x44,
                            0x96};
  // RFC 9000 has a server drop smaller datagrams of a version it does not support, so without the
  // zeros no Version Negotiation would be due.
  d.resize(1200, 0);
  return d;
}

// Sends one handmade datagram over a plain UDP socket and parses the reply, so the list is seen as
// it is on the wire and not through our client. 0x1a2a3a4a has the form RFC 9000 reserves for
// forcing negotiation, which makes it unknown even to a server that speaks both versions.
TEST(ListenerVersions, VersionNegotiationListsTheServersVersions) {
  struct Case {
    std::vector<uint32_t> server;
    uint32_t offered;
    std::vector<uint32_t> listed;
  } cases[] = {
      {{wire::kVersion1}, wire::kVersion2, {wire::kVersion1}},
      {{wire::kVersion2}, wire::kVersion1, {wire::kVersion2}},
      {{wire::kVersion2, wire::kVersion1}, 0x1a2a3a4a, {wire::kVersion2, wire::kVersion1}},
      {{}, 0x1a2a3a4a, {wire::kVersion1, wire::kVersion2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Names(c.server) + " <- " + Names({c.offered}));
    tls::testing::TestPki pki;
    testing::ServerThread st;
    // No handshake can complete from the handmade datagram, so the handler has nothing to serve.
    StartOfVersions(st, pki, c.server, [](std::shared_ptr<Connection>) -> netio::Task<void> { co_return; });
    RunTask([&]() -> netio::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto pc = netio::NewUdpConn(asio::ip::udp::socket(ex, {asio::ip::make_address("127.0.0.1"), 0}));
      const auto d = FirstDatagram(c.offered);
      const auto to = netio::Addr::FromIP("udp", asio::ip::make_address("127.0.0.1"), st.port);
      CO_ASSERT_TRUE((co_await pc->WriteTo(std::as_bytes(std::span(d)), to)).has_value());
      (void)pc->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
      // Larger than the datagram sent; only the got->n bytes that arrived are parsed below.
      std::vector<std::byte> buf(2048);
      auto got = co_await pc->ReadFrom(buf);
      CO_ASSERT_TRUE(got.has_value());
      auto h = wire::ParseHeader(wire::ByteView(reinterpret_cast<const uint8_t*>(buf.data()), got->n), 8);
      CO_ASSERT_TRUE(h.has_value());
      EXPECT_EQ(h->type, wire::PacketType::kVersionNegotiation);
      // Compares whole vectors, so order counts as well as content: the configured order is kept,
      // and an empty configuration lists version 1 before version 2.
      EXPECT_EQ(h->versions, c.listed);
      (void)pc->Close();
    });
  }
}

// ngtcp2's client forcing a version: turned away from a server of version 2 alone, it fetches
// from a server of version 1 alone, and its draft version 2 is answered with version 1, which
// it then speaks.
TEST(ListenerVersionsPeer, NgtcpClientForcingAVersion) {
  if (::access(testing::kClientBinary, X_OK) != 0) {
    GTEST_SKIP() << "ngtcp2's client " << testing::kClientBinary << " is not installed (package ngtcp2-client)";
  }
  struct Case {
    std::vector<uint32_t> server;
    std::string forced;
    bool fetches;
  } cases[] = {
      {{wire::kVersion1}, "v1", true},
      {{wire::kVersion2}, "v1", false},
      // It takes a version the Version Negotiation lists, when it speaks one.
      {{wire::kVersion1}, "v2draft", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Names(c.server) + " <- " + c.forced);
    tls::testing::TestPki pki;
    const auto body = testing::TestBytes(100000);
    testing::ServerThread st;
    std::atomic<int64_t> address_changes{-1};
    StartOfVersions(st, pki, c.server, [&body, &address_changes](std::shared_ptr<Connection> conn) {
      return testing::ServeHttp3(conn, &body, &address_changes);
    });
    // The client saves the URL's last path segment here, which is why the body is read back from
    // "file".
    const auto into = pki.Dir() / "fetched";
    std::filesystem::create_directories(into);
    // Forcing "v2draft" gives "v2draft,v1", which leaves the client version 1 to fall back on;
    // "v1" stays alone, so a server of version 2 has nothing to offer it.
    const std::string preferred = c.forced == "v1" ? "v1" : c.forced + ",v1";
    const auto run =
        testing::RunPeer({testing::kClientBinary, "--exit-on-all-streams-close", "--download=" + into.string(),
                          "--timeout=5s", "-v", c.forced, "--preferred-versions=" + preferred, "127.0.0.1",
                          std::to_string(st.port), "https://example.test/file"},
                         (pki.Dir() / "client.log").string());
    // A file that was not written reads as no bytes, so a client that was turned away gives size 0
    // against 100000 and needs no separate check for existence.
    const auto got = testing::ReadFileBytes(into / "file");
    EXPECT_EQ(got.size() == body.size(), c.fetches) << run.log;
    if (c.fetches) EXPECT_TRUE(run.exited_ok) << run.log;
    // Turned away by our Version Negotiation, not by a silence.
    if (!c.fetches) EXPECT_NE(run.log.find("ERR_RECV_VERSION_NEGOTIATION"), std::string::npos) << run.log;
  }
}

}  // namespace
}  // namespace zelk::quic
