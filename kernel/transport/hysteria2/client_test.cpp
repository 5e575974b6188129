// Our client against our server on loopback (plain, Salamander, Gecko, hopping across the
// server's ports): TCP echoed through a stream, UDP echoed through datagrams with and without
// fragments; the rates choosing Brutal or the BBR hook; a wrong password, and ngtcp2's HTTP/3
// server (a plain web server, package ngtcp2-server), answering the authentication with 404.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/component/dialer/dialer.h"
#include "kernel/transport/hysteria2/client.h"
#include "kernel/transport/hysteria2/test_server.h"
#include "kernel/transport/quic/http3/client.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::hysteria2 {
namespace {

using zelk::testing::RunTask;
namespace asio = boost::asio;
namespace qt = zelk::quic::testing;

using hysteria2::testing::DirectPacketDialer;

ClientConfig TestClientConfig(tls::testing::TestPki& pki, uint16_t port, std::string auth, int* bbr = nullptr,
                              std::chrono::milliseconds handshake = std::chrono::milliseconds(3000)) {
  ClientConfig c;
  c.server = "127.0.0.1:" + std::to_string(port);
  c.auth = std::move(auth);
  c.packet_dialer = std::make_shared<DirectPacketDialer>();
  auto tls = pki.Config("example.test");
  tls->NextProtos = {"h3"};
  std::shared_ptr<const ca::TLSConfig> shared = tls;
  c.dial_quic = [shared, handshake](Context ctx, std::string address, std::shared_ptr<api::Dialer> pd) {
    quic::Config q;
    q.max_datagram_frame_size = 65535;
    q.handshake_timeout = handshake;
    return tuic::common::DialQuic(std::move(ctx), std::move(address), {}, std::move(pd), shared, q);
  };
  c.use_bbr = [bbr](quic::Connection& conn) {
    if (bbr) ++*bbr;
    quic::congestion::SetCongestionController(conn, "bbr", 0, "");
  };
  return c;
}

// Writes the payload while reading what the echo sends back, up to the payload's size (less
// when the stream fails first).
netio::Task<std::vector<uint8_t>> EchoBack(netio::ConnPtr c, const std::vector<uint8_t>& payload) {
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [c, &payload]() -> netio::Task<void> { (void)co_await c->Write(std::as_bytes(std::span(payload))); },
      asio::detached);
  std::vector<uint8_t> got;
  std::vector<std::byte> buf(65536);
  while (got.size() < payload.size()) {
    auto n = co_await c->Read(buf);
    if (!n) {
      ADD_FAILURE() << "the echo's stream failed after " << got.size() << " bytes: " << n.error().Message();
      break;
    }
    auto* b = reinterpret_cast<const uint8_t*>(buf.data());
    got.insert(got.end(), b, b + *n);
  }
  co_return got;
}

// What tells an echo from what was sent: how much came back and where it first differs
// (rather than two vectors of a few hundred kilobytes); empty when it is the same.
std::string EchoMismatch(const std::vector<uint8_t>& got, const std::vector<uint8_t>& sent) {
  const auto [g, s] = std::mismatch(got.begin(), got.end(), sent.begin(), sent.end());
  if (g == got.end() && s == sent.end()) return "";
  return "echoed " + std::to_string(got.size()) + " of " + std::to_string(sent.size()) +
         " bytes, first difference at " + std::to_string(g - got.begin());
}

netio::Task<void> EchoesTcpAndUdp(Client& client, testing::TestServer& server) {
  auto tcp = co_await client.DialTCP(Context::Background(), "127.0.0.1:" + std::to_string(server.tcp_echo_port));
  if (!tcp) ADD_FAILURE() << tcp.error().Message();
  CO_ASSERT_TRUE(tcp.has_value());
  const auto payload = qt::TestBytes(200000);
  EXPECT_EQ(EchoMismatch(co_await EchoBack(*tcp, payload), payload), "");
  (void)(*tcp)->Close();
  std::vector<std::byte> buf(65536);

  auto udp = co_await client.ListenUDP(Context::Background());
  if (!udp) ADD_FAILURE() << udp.error().Message();
  CO_ASSERT_TRUE(udp.has_value());
  auto echo = netio::Addr::FromIP("udp", asio::ip::make_address("127.0.0.1"), server.udp_echo_port);
  for (size_t size : {size_t{40}, size_t{3000}}) {  // 3000 bytes travel in three fragments
    const auto datagram = qt::TestBytes(size);
    bool echoed = false;
    // Datagrams may be lost; a few tries.
    for (int attempt = 0; attempt < 5 && !echoed; ++attempt) {
      CO_ASSERT_TRUE((co_await (*udp)->WriteTo(std::as_bytes(std::span(datagram)), echo)).has_value());
      auto r = co_await (*udp)->ReadFrom(buf);
      CO_ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->from, echo);
      echoed = std::equal(datagram.begin(), datagram.end(), reinterpret_cast<const uint8_t*>(buf.data())) &&
               r->n == datagram.size();
    }
    EXPECT_TRUE(echoed) << size;
  }
  (void)(*udp)->Close();
}

TEST(Hysteria2Loopback, CarriesTcpAndUdpPlainAndObfuscated) {
  tls::testing::TestPki pki;
  std::optional<ObfsOptions> modes[] = {std::nullopt, ObfsOptions{ObfsOptions::Kind::kSalamander, "obfs pw", {}},
                                        ObfsOptions{ObfsOptions::Kind::kGecko, "obfs pw", {100, 600}}};
  for (const auto& obfs : modes) {
    SCOPED_TRACE(obfs ? (obfs->kind == ObfsOptions::Kind::kGecko ? "gecko" : "salamander") : "plain");
    auto sc = testing::TestServerConfig(pki, "the password");
    sc.obfs = obfs;
    testing::TestServer server(sc);
    ASSERT_TRUE(server.Running());
    auto cc = TestClientConfig(pki, server.ports[0], "the password");
    cc.obfs = obfs;
    RunTask([&]() -> netio::Task<void> {
      // The client lives and ends inside the task's io_context, as on a runtime's thread.
      auto client = Client::New(cc);
      CO_ASSERT_TRUE(client.has_value());
      co_await EchoesTcpAndUdp(**client, server);
      (void)(*client)->Close("done");
    });
    auto st = server.Stats();
    EXPECT_EQ(st.connections, 1u);
    EXPECT_EQ(st.authenticated, 1u);
    EXPECT_EQ(st.tcp_streams, 1u);
    EXPECT_GE(st.udp_sessions, 1u);
  }
}

TEST(Hysteria2Loopback, ObfuscationMismatchNeverConnects) {
  tls::testing::TestPki pki;
  auto sc = testing::TestServerConfig(pki, "pw");
  sc.obfs = ObfsOptions{ObfsOptions::Kind::kSalamander, "server side", {}};
  testing::TestServer server(sc);
  ASSERT_TRUE(server.Running());
  auto cc = TestClientConfig(pki, server.ports[0], "pw");
  cc.obfs = ObfsOptions{ObfsOptions::Kind::kSalamander, "client side", {}};
  RunTask([&]() -> netio::Task<void> {
    auto client = Client::New(cc);
    auto c = co_await (*client)->DialTCP(Context::Background(), "127.0.0.1:" + std::to_string(server.tcp_echo_port));
    EXPECT_FALSE(c.has_value());
    (void)(*client)->Close("done");
  });
  EXPECT_EQ(server.Stats().connections, 0u);
}

// Up to three dials of the echo target, each after the failure of the one before has stopped
// answering dials (kFailureHold), so that each makes a handshake of its own.
netio::Task<Result<netio::ConnPtr>> DialAgainAfterFailures(Client& client, uint16_t port) {
  Result<netio::ConnPtr> tcp = Fail(Error("not dialed"));
  for (int i = 0; i < 3 && !tcp; ++i) {
    if (i > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, kFailureHold + std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
    }
    tcp = co_await client.DialTCP(Context::Background(), "127.0.0.1:" + std::to_string(port));
  }
  co_return tcp;
}

int PortsUsed(testing::TestServer& server) {
  int n = 0;
  for (const auto& c : server.counters) n += c->received > 0 ? 1 : 0;
  return n;
}

TEST(Hysteria2Loopback, HopsAcrossTheServersPorts) {
  int rounds = 0;
  tls::testing::TestPki pki;
  testing::TestServer server(testing::TestServerConfig(pki, "pw"), 4);
  ASSERT_TRUE(server.Running());
  auto cc = TestClientConfig(pki, server.ports[0], "pw");
  cc.hop = HopOptions{server.ports, std::chrono::seconds(1), std::chrono::seconds(1)};
  RunTask([&]() -> netio::Task<void> {
    auto client = Client::New(cc);
    auto ex = co_await asio::this_coro::executor;
    // Echoes a hop interval apart on one connection until the server has seen two of its
    // ports (each hop draws one of four: all alike ten times once in a million).
    for (rounds = 0; rounds < 10 && PortsUsed(server) < 2; ++rounds) {
      co_await EchoesTcpAndUdp(**client, server);
      asio::steady_timer t(ex, std::chrono::milliseconds(1100));
      co_await t.async_wait(asio::use_awaitable);
    }
    (void)(*client)->Close("done");
  });
  auto st = server.Stats();
  EXPECT_EQ(st.connections, 1u);
  EXPECT_EQ(st.tcp_streams, static_cast<uint64_t>(rounds));
  EXPECT_GE(PortsUsed(server), 2);
}

// One port of four in the hop list leads nowhere: datagrams sent while the client is on it are
// lost until a later hop draws an open one, and QUIC's retransmissions carry every stream
// through. Each hop draws from the whole list, so with half the list closed QUIC's probes,
// further apart after each loss, all met a closed port now and then under load until the
// connection's idle timeout (30 s) ended the echo midway (3 runs in 128); with a quarter
// closed five probes in a row meet it once in a thousand losses.
TEST(Hysteria2Loopback, HoppingSurvivesClosedPortsInTheList) {
  tls::testing::TestPki pki;
  testing::TestServer server(testing::TestServerConfig(pki, "pw"), 3);
  ASSERT_TRUE(server.Running());
  const uint16_t closed = qt::FreeUdpPort();
  // Ten seconds of handshake span several hops: all on the closed port once in a million.
  auto cc = TestClientConfig(pki, server.ports[0], "pw", nullptr, std::chrono::seconds(10));
  std::vector<uint16_t> ports = server.ports;
  ports.push_back(closed);
  cc.hop = HopOptions{ports, std::chrono::seconds(1), std::chrono::seconds(1)};
  int rounds = 0;
  RunTask([&]() -> netio::Task<void> {
    auto client = Client::New(cc);
    auto ex = co_await asio::this_coro::executor;
    for (; rounds < 4; ++rounds) {
      // The handshake may start on the closed port: its Initials hop on within the timeout,
      // and a dial that still fails is tried again with a handshake of its own.
      auto tcp = co_await DialAgainAfterFailures(**client, server.tcp_echo_port);
      if (!tcp) ADD_FAILURE() << tcp.error().Message();
      CO_ASSERT_TRUE(tcp.has_value());
      const auto payload = qt::TestBytes(300000);
      EXPECT_EQ(EchoMismatch(co_await EchoBack(*tcp, payload), payload), "") << "round " << rounds;
      (void)(*tcp)->Close();
      asio::steady_timer t(ex, std::chrono::milliseconds(700));
      co_await t.async_wait(asio::use_awaitable);
    }
    (void)(*client)->Close("done");
  });
  EXPECT_EQ(rounds, 4);
  EXPECT_GE(server.Stats().tcp_streams, 4u);
}

TEST(Hysteria2Loopback, RatesChooseBrutalOrTheBbrHook) {
  tls::testing::TestPki pki;
  struct Case {
    uint64_t up, server_rx;
    bool server_auto;
    bool bbr;
  } cases[] = {
      {0, 0, false, true},         // no rate of ours
      {1000000, 0, false, false},  // ours, no server limit: Brutal
      {1000000, 500000, false, false},
      {1000000, 0, true, true},  // the server says auto
  };
  for (const auto& c : cases) {
    auto sc = testing::TestServerConfig(pki, "pw");
    sc.rx_bps = c.server_rx;
    sc.rx_auto = c.server_auto;
    testing::TestServer server(sc);
    int bbr = 0;
    auto cc = TestClientConfig(pki, server.ports[0], "pw", &bbr);
    cc.up_bps = c.up;
    cc.down_bps = 2000000;
    RunTask([&]() -> netio::Task<void> {
      auto client = Client::New(cc);
      auto t = co_await (*client)->DialTCP(Context::Background(), "127.0.0.1:" + std::to_string(server.tcp_echo_port));
      (void)(*client)->Close("done");
      CO_ASSERT_TRUE(t.has_value());
      (void)(*t)->Close();
    });
    EXPECT_EQ(bbr, c.bbr ? 1 : 0) << c.up << " " << c.server_rx << " " << c.server_auto;
  }
}

TEST(Hysteria2Loopback, WrongPasswordSeesTheMasquerade) {
  tls::testing::TestPki pki;
  testing::TestServer server(testing::TestServerConfig(pki, "right"));
  RunTask([&]() -> netio::Task<void> {
    auto client = Client::New(TestClientConfig(pki, server.ports[0], "wrong"));
    auto c = co_await (*client)->DialTCP(Context::Background(), "127.0.0.1:" + std::to_string(server.tcp_echo_port));
    CO_ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), "hysteria2: authentication failed, status code: 404");
    (void)(*client)->Close("done");
    // A browser's request gets the plain web answer.
    auto conn = co_await qt::DialLocal(pki, server.ports[0]);
    CO_ASSERT_TRUE(conn.has_value());
    auto h3 = co_await quic::http3::Client::New(*conn);
    CO_ASSERT_TRUE(h3.has_value());
    auto rs = co_await (*h3)->OpenRequest({.authority = "example.test", .path = "/"});
    CO_ASSERT_TRUE(rs.has_value());
    (void)(*rs)->CloseWrite();
    auto resp = co_await (*rs)->ReadResponse();
    CO_ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 404);
    auto body = co_await qt::ReadAll(**rs);
    CO_ASSERT_TRUE(body.has_value());
    EXPECT_EQ(std::string(body->begin(), body->end()), "404 page not found\n");
    (void)(*conn)->CloseWithError(0, "");
  });
  auto st = server.Stats();
  EXPECT_EQ(st.authenticated, 0u);
  EXPECT_EQ(st.auth_refused, 1u);
  EXPECT_EQ(st.masqueraded, 2u);
}

// 5% of the datagrams lost each way: a megabyte still comes back whole, under Brutal and BBR.
TEST(Hysteria2Loopback, LossyPathStillCarriesTheTransfer) {
  tls::testing::TestPki pki;
  for (uint64_t up : {uint64_t{0}, uint64_t{20'000'000}}) {
    auto sc = testing::TestServerConfig(pki, "pw");
    testing::TestServer server(sc);
    testing::LossyRelay relay(server.ports[0], 0.05);
    auto cc = TestClientConfig(pki, relay.Port(), "pw");
    cc.up_bps = up;
    cc.down_bps = up;
    RunTask([&]() -> netio::Task<void> {
      auto client = Client::New(cc);
      // A handshake may lose more than the timeout allows.
      auto tcp = co_await DialAgainAfterFailures(**client, server.tcp_echo_port);
      if (!tcp) ADD_FAILURE() << tcp.error().Message();
      CO_ASSERT_TRUE(tcp.has_value());
      const auto payload = qt::TestBytes(1 << 20);
      EXPECT_EQ(EchoMismatch(co_await EchoBack(*tcp, payload), payload), "") << up;
      (void)(*tcp)->Close();
      (void)(*client)->Close("done");
    });
    EXPECT_GT(relay.Dropped(), 0u);
  }
}

class Hysteria2PlainWebServerTest : public qt::NgtcpServerTest {};

TEST_F(Hysteria2PlainWebServerTest, AuthenticationFailsWithItsStatus) {
  Serve();
  auto cc = TestClientConfig(pki_, port_, "pw");
  RunTask([&]() -> netio::Task<void> {
    auto client = Client::New(cc);
    // The server may still be starting: a few dials.
    Result<netio::ConnPtr> c = Fail(Error("not dialed"));
    for (int i = 0; i < 10; ++i) {
      c = co_await (*client)->DialTCP(Context::Background(), "127.0.0.1:80");
      if (!c && c.error().Message().find("status code") != std::string::npos) break;
    }
    CO_ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), "hysteria2: authentication failed, status code: 404") << ServerLog();
    (void)(*client)->Close("done");
  });
}

}  // namespace
}  // namespace zelk::hysteria2
