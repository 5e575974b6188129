// The VLESS outbound against v2ray's VLESS inbound: over TLS and over WebSocket with TLS,
// TCP to an echo server of the test's, UDP as XUDP to a UDP echo; and a user id v2ray does
// not know.
#include <algorithm>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/adapter/outbound/vless/test_support.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::outbound::vless {
namespace {

using namespace testsupport;

// Members are destroyed in reverse order, so the v2ray process object goes before the pki object
// that wrote its files. The ports are chosen before the constructor body runs, which needs them
// for the configuration.
struct V2rayVlessServers {
  tls::testing::TestPki pki;
  int tls_port = zelk::testing::FreeLoopbackPort();
  int ws_port = zelk::testing::FreeLoopbackPort();
  std::unique_ptr<V2rayPeer> v2ray;

  V2rayVlessServers() {
    // Both inbounds present this one certificate. The entries in the tests set skip-cert-verify,
    // so it need not chain to a root known to the adapter.
    auto [cert, key] = pki.Files(pki.Leaf("P-256"), "v2ray");
    // The WebSocket path "/vl" here must match the path in the ws-opts of the test entry.
    std::string config =
        R"({"log":{"loglevel":"none"},"inbounds":[)" +
        V2rayVlessInbound(tls_port, R"({"network":"tcp",)" + V2rayTLS(cert, key) + "}") + "," +
        V2rayVlessInbound(ws_port, R"({"network":"ws","wsSettings":{"path":"/vl"},)" + V2rayTLS(cert, key) + "}") +
        R"(],"outbounds":[{"protocol":"freedom"}]})";
    // Returns only after the wait on both ports has ended, so a test needs to check Ready() just
    // once before it dials.
    v2ray = std::make_unique<V2rayPeer>(pki, config, std::vector<int>{tls_port, ws_port});
  }
};

// The adapter and message are taken by value, so the coroutine holds its own across every
// suspension. A failure of the dial, the write or the read comes back as the same kind of error
// result.
netio::Task<Result<std::string>> EchoThrough(std::shared_ptr<Vless> adapter, netio::Addr echo, std::string msg) {
  auto conn = co_await adapter->DialContext(Context(), Destination(echo));
  if (!conn) co_return Fail(conn.error());
  if (auto w = co_await (*conn)->Write(std::as_bytes(std::span(msg))); !w) co_return Fail(w.error());
  std::string back(msg.size(), '\0');
  // ReadFull succeeds only with the whole length, so a returned string has as many bytes as were
  // sent. The result is examined after the close, so a short read closes the connection too.
  auto r = co_await netio::ReadFull(**conn, std::as_writable_bytes(std::span(back)));
  (void)(*conn)->Close();
  if (!r) co_return Fail(r.error());
  co_return back;
}

TEST(VlessV2ray, TcpOverTlsAndWebsocket) {
  if (!zelk::testing::HaveProgram(kV2rayPath)) GTEST_SKIP() << "v2ray is not installed";
  V2rayVlessServers servers;
  ASSERT_TRUE(servers.v2ray->Ready());
  struct Case {
    std::string name, entry;
  } cases[] = {
      {"tls",
       "port: " + std::to_string(servers.tls_port) + ", tls: true, servername: example.test, skip-cert-verify: true"},
      {"ws+tls",
       "port: " + std::to_string(servers.ws_port) +
           ", tls: true, servername: example.test, skip-cert-verify: true, network: ws, ws-opts: {path: /vl}"},
      {"tls+fingerprint",
       "port: " + std::to_string(servers.tls_port) +
           ", tls: true, servername: example.test, skip-cert-verify: true, client-fingerprint: chrome"},
  };
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Port 0 lets the system choose, and LocalAddr() later tells the entries' destination which
    // port it was.
    auto ln = netio::ListenTCP(ex, LoopbackAt(0));
    CO_ASSERT_TRUE(ln);
    // The echo loop has to run beside this coroutine, which waits for its answers. Closing the
    // listener at the end makes Accept fail and the loop return.
    boost::asio::co_spawn(ex, EchoAll(*ln), boost::asio::detached);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto adapter = BuildVlessEntry(c.entry);
      CO_ASSERT_TRUE(adapter);
      // A TLS record holds at most 16384 bytes of plaintext, so 100000 bytes need at least seven
      // records. The repeating alphabet makes lost or reordered pieces visible unless they shift
      // the text by a multiple of 26.
      std::string msg(100000, 'v');
      for (size_t i = 0; i < msg.size(); ++i) msg[i] = char('a' + i % 26);
      auto back = co_await EchoThrough(*adapter, (*ln)->LocalAddr(), msg);
      CO_ASSERT_TRUE(back);
      // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 100000 bytes.
      EXPECT_TRUE(*back == msg);
    }
    (void)(*ln)->Close();
  });
}

// UDP goes as XUDP (the default): datagrams to a UDP echo of the test's come back from it.
TEST(VlessV2ray, UdpAsXudp) {
  if (!zelk::testing::HaveProgram(kV2rayPath)) GTEST_SKIP() << "v2ray is not installed";
  V2rayVlessServers servers;
  ASSERT_TRUE(servers.v2ray->Ready());
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    using boost::asio::ip::udp;
    udp::socket s(ex);
    s.open(udp::v4());
    s.bind({boost::asio::ip::address_v4::loopback(), 0});
    auto echo = netio::NewUdpConn(std::move(s));
    // No packet-encoding is given, so NewVless settles on XUDP.
    auto adapter = BuildVlessEntry("port: " + std::to_string(servers.tls_port) +
                                   ", udp: true, tls: true, servername: example.test, skip-cert-verify: true");
    CO_ASSERT_TRUE(adapter);
    auto md = Destination(echo->LocalAddr(), api::NetWork::UDP);
    md->SrcIP = netio::ParseIP("127.0.0.1");
    md->SrcPort = 40000;
    auto pc = co_await (*adapter)->ListenPacketContext(Context(), md);
    CO_ASSERT_TRUE(pc);
    // UDP may lose a datagram on a loaded machine, on either way: a round trip that gets no
    // answer within its time is sent again, and what arrives late from an earlier try (its
    // size tells) is passed over, so a loss costs seconds and never holds the case.
    std::vector<std::byte> buf(65536);
    using Received = std::optional<netio::PacketConn::ReadResult>;
    // The deadline is set once, before the loop, so passing over stale datagrams does not extend
    // the two seconds. The payload stays in the shared buf, where the caller compares it before
    // the next read overwrites it.
    auto readOfSize = [&](netio::PacketConn& from, size_t size) -> netio::Task<Received> {
      (void)from.SetReadDeadline(Clock::now() + std::chrono::seconds(2));
      for (;;) {
        auto in = co_await from.ReadFrom(buf);
        if (!in) co_return std::nullopt;
        if (in->n == size) co_return *in;
      }
    };
    // The sizes are 200, 700 and 1200 bytes; being distinct, they let readOfSize tell a late
    // datagram of an earlier round from the current one.
    for (int i = 0; i < 3; ++i) {
      std::vector<std::byte> dgram(200 + i * 500, std::byte(0x30 + i));
      bool echoed = false;
      // Each try waits at most two seconds on each side, so ten tries spend about 40 seconds at
      // worst on one datagram.
      for (int attempt = 0; attempt < 10 && !echoed; ++attempt) {
        CO_ASSERT_TRUE(co_await (*pc)->WriteTo(dgram, echo->LocalAddr()));
        auto in = co_await readOfSize(*echo, dgram.size());
        if (!in) continue;
        EXPECT_TRUE(std::equal(dgram.begin(), dgram.end(), buf.begin()));
        // The answer goes to the address the datagram came from, which is v2ray's outgoing socket
        // and not the adapter's own.
        CO_ASSERT_TRUE(co_await echo->WriteTo(std::span(buf).first(in->n), in->from));
        auto back = co_await readOfSize(**pc, dgram.size());
        if (!back) continue;
        EXPECT_TRUE(std::equal(dgram.begin(), dgram.end(), buf.begin()));
        EXPECT_EQ(back->from.port, echo->LocalAddr().port);
        echoed = true;
      }
      // The first check reports which size failed; the second leaves the coroutine, so later
      // datagrams do not use up their own ten tries.
      EXPECT_TRUE(echoed) << "datagram " << i << " of " << dgram.size() << " bytes made no round trip in 10 tries";
      CO_ASSERT_TRUE(echoed);
    }
    (void)(*pc)->Close();
    (void)echo->Close();
  });
}

TEST(VlessV2ray, UnknownUserGetsNoData) {
  if (!zelk::testing::HaveProgram(kV2rayPath)) GTEST_SKIP() << "v2ray is not installed";
  V2rayVlessServers servers;
  ASSERT_TRUE(servers.v2ray->Ready());
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ln = netio::ListenTCP(ex, LoopbackAt(0));
    CO_ASSERT_TRUE(ln);
    boost::asio::co_spawn(ex, EchoAll(*ln), boost::asio::detached);
    // BuildVlessEntry adds kUserID only when the text holds no "uuid:", so this id, absent from
    // the server's client list, is the one sent.
    auto adapter = BuildVlessEntry("port: " + std::to_string(servers.tls_port) +
                                   ", uuid: 00000000-1111-2222-3333-444444444444, tls: true, skip-cert-verify: true");
    CO_ASSERT_TRUE(adapter);
    // The adapter itself builds without trouble. The refusal may show up in the dial, the write or
    // the read, and EchoThrough turns each into an error, so the test does not depend on which
    // step notices it.
    auto back = co_await EchoThrough(*adapter, (*ln)->LocalAddr(), "hello");
    EXPECT_FALSE(back);
    (void)(*ln)->Close();
  });
}

}  // namespace
}  // namespace zelk::outbound::vless
