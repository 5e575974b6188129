// The relay client against our relay server on loopback: TCP and UDP, plain and in TLS with
// smux, credentials checked, the smux frames on the wire.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/gost/packet_conn.h"
#include "kernel/transport/gost/relay.h"
#include "kernel/transport/gost/server.h"
#include "kernel/transport/gost/test_support.h"

namespace zelk::gost {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;

struct RelayCase {
  bool tls, mux;
};

// The server side gets one P-256 leaf certificate; the clients in these tests turn certificate
// verification off.
std::shared_ptr<tls::ServerConfig> RelayTLS(tls::testing::TestPki& pki) {
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->certificate = pki.Certificate(pki.Leaf("P-256"));
  return cfg;
}

// Sends data through relay and echo server in each combination of TLS and smux, then repeats the
// dial with a wrong password. The relay runs outside the task, while the echo server and the
// client share the task's executor.
TEST(GostRelayPeer, TcpThroughOurServer) {
  tls::testing::TestPki pki;
  for (auto c : {RelayCase{false, false}, RelayCase{true, false}, RelayCase{false, true}, RelayCase{true, true}}) {
    RelayServer server({.Username = "u", .Password = "p", .TLS = c.tls ? RelayTLS(pki) : nullptr, .Mux = c.mux});
    ASSERT_NE(server.Port(), 0);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // Port 0 lets the system pick a free one; the target address is read back from the listener
      // further down.
      auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
      CO_ASSERT_TRUE(ln);
      boost::asio::co_spawn(
          ex,
          [ln = *ln]() -> netio::Task<void> {
            for (;;) {
              // Accept fails once the listener is closed at the end of the task, which is what
              // ends this loop.
              auto a = co_await ln->Accept();
              if (!a) co_return;
              boost::asio::co_spawn(a->executor, zelk::testing::Echo(a->conn), boost::asio::detached);
            }
          },
          boost::asio::detached);
      auto base = std::make_shared<gosttest::FakeDialer>();
      RelayOption opt{.Server = "127.0.0.1",
                      .Port = server.Port(),
                      .TLS = c.tls,
                      .Mux = c.mux,
                      .SNI = "example.test",
                      .Username = "u",
                      .Password = "p",
                      .SkipCertVerify = true};
      auto d = NewRelayDialer(base, opt);
      auto target = (*ln)->LocalAddr().String();
      auto conn = co_await d->DialContext(Context::Background(), "tcp", target);
      CO_ASSERT_TRUE(conn);
      // 100000 bytes exceed the 65535 that the 16-bit length of an smux frame can hold, and also a
      // single TLS record, so the message has to be split and joined again on both layers.
      std::string msg(100000, c.tls ? 't' : 'p');
      CO_ASSERT_TRUE(co_await (*conn)->Write(AsBytes(msg)));
      std::string back(msg.size(), '\0');
      CO_ASSERT_TRUE(co_await netio::ReadFull(**conn, std::as_writable_bytes(std::span(back))));
      EXPECT_EQ(back, msg);
      EXPECT_TRUE((*conn)->Close());

      // The first dialer keeps its own copy of the options, so this change affects only the new
      // one.
      opt.Password = "wrong";
      // The temporary dialer lives until the whole co_await expression ends, which is as long as
      // the coroutine uses its members.
      auto refused = co_await NewRelayDialer(base, opt)->DialContext(Context::Background(), "tcp", target);
      CO_ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().Message(), "gost relay connect failed with status 0x02 (unauthorized)");
      (void)(*ln)->Close();
    });
    // Two dials per combination, and the one refused for its password counts as a connection too.
    EXPECT_EQ(server.Stats().connections.load(), 2) << c.tls << c.mux;
  }
}

// Checks datagram borders, truncation and the binding to one target, once on the bare connection
// and once with both layers on.
TEST(GostRelayPeer, UdpThroughOurServer) {
  tls::testing::TestPki pki;
  for (auto c : {RelayCase{false, false}, RelayCase{true, true}}) {
    RelayServer server({.TLS = c.tls ? RelayTLS(pki) : nullptr, .Mux = c.mux});
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::ip::udp::socket sock(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
      // The port must be read before the socket is moved into the connection.
      uint16_t port = sock.local_endpoint().port();
      auto echo = netio::NewUdpConn(std::move(sock));
      boost::asio::co_spawn(
          ex,
          [echo]() -> netio::Task<void> {
            // Larger than any UDP datagram can be, so the echo itself never cuts one and the
            // truncation seen later is the client's.
            std::vector<std::byte> b(70000);
            for (;;) {
              auto r = co_await echo->ReadFrom(b);
              if (!r || !co_await echo->WriteTo(std::span(b).first(r->n), r->from)) co_return;
            }
          },
          boost::asio::detached);
      auto d = NewRelayDialer(
          std::make_shared<gosttest::FakeDialer>(),
          {.Server = "127.0.0.1", .Port = server.Port(), .TLS = c.tls, .Mux = c.mux, .SkipCertVerify = true});
      api::AddrPort target{boost::asio::ip::make_address("127.0.0.1"), port};
      auto pc = co_await d->ListenPacket(Context::Background(), "udp", "", target);
      CO_ASSERT_TRUE(pc);
      auto bound = netio::Addr::FromIP("udp", *target.Addr, port);
      // Bigger than the 10-byte buffer of the first read, to force a cut.
      std::string big(100, 'd');
      CO_ASSERT_TRUE(co_await (*pc)->WriteTo(AsBytes(big), bound));
      // An address that is not set passes the target check and goes to the bound peer.
      CO_ASSERT_TRUE(co_await (*pc)->WriteTo(AsBytes("second"), netio::Addr{}));
      // Differs from the bound address in the port alone, which is enough to be refused.
      auto other = netio::Addr::FromIP("udp", *target.Addr, uint16_t(port + 1));
      auto refused = co_await (*pc)->WriteTo(AsBytes("nope"), other);
      CO_ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().Message(),
                "gost relay udp association is bound to " + bound.String() + ", got " + other.String());
      std::vector<std::byte> small(10);
      auto r = co_await (*pc)->ReadFrom(small);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->n, 10u);  // the rest of the 100 bytes is dropped
      EXPECT_EQ(r->from, bound);
      std::vector<std::byte> b(100);
      // Getting "second" here shows that the 90 dropped bytes were taken off the stream; otherwise
      // two of them would have been read as a length.
      r = co_await (*pc)->ReadFrom(b);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(AsString(std::span(b).first(r->n)), "second");
      // One byte more than the length field can express. The size is checked before the address
      // and before any write.
      std::vector<std::byte> huge(65536);
      auto tooBig = co_await (*pc)->WriteTo(huge, bound);
      CO_ASSERT_FALSE(tooBig);
      EXPECT_EQ(tooBig.error().Message(), "gost relay udp packet too large: 65536");
      (void)(*pc)->Close();
      (void)echo->Close();
    });
    // The datagrams share one association, since it belongs to the connection and not to a packet.
    EXPECT_EQ(server.Stats().udpAssociations.load(), 1);
  }
}

// The smux session carries the relay in stream 3: SYN, then the request in data frames.
TEST(GostRelayMux, FramesOnTheWire) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    auto base = std::make_shared<gosttest::FakeDialer>();
    // The dialer gets one end of a real TCP pair, and the test plays the relay on the other.
    base->conns.push_back(a);
    // Without TLS the frames can be read in the clear, and Forward keeps the address out, leaving
    // a request of two short writes.
    auto d = NewRelayDialer(base, {.Forward = true, .Mux = true});
    auto ex = co_await boost::asio::this_coro::executor;
    std::string seen;
    boost::asio::co_spawn(
        ex,
        [b, &seen]() -> netio::Task<void> {
          // An 8-byte SYN, an 8-byte frame header with the 4-byte request header, and another
          // frame header with the 5-byte network feature: 33 bytes.
          std::string got(8 + 8 + 4 + 8 + 5, '\0');
          if (!co_await netio::ReadFull(*b, std::as_writable_bytes(std::span(got)))) co_return;
          // Stored before the response is written. The dial returns only after reading that
          // response, so the text is complete when it is compared below.
          seen = got;
          // PSH on stream 3 with the success response.
          std::string resp = std::string("\x01\x02\x04\x00\x03\x00\x00\x00", 8) + std::string("\x01\x00\x00\x00", 4);
          (void)co_await b->Write(AsBytes(resp));
        },
        boost::asio::detached);
    auto c = co_await d->DialContext(Context::Background(), "tcp", "192.0.2.1:80");
    CO_ASSERT_TRUE(c);
    // The frame header is little-endian, unlike the relay's own fields: length 4 appears as 0400
    // and stream 3 as 03000000, while the request's feature length is 0005. Each write of the
    // request becomes a data frame of its own.
    EXPECT_EQ(gosttest::HexOf(seen),
              "0100000003000000"
              "0102040003000000"
              "01010005"
              "0102050003000000"
              "0400020000");
    (void)(*c)->Close();
    (void)b->Close();
  });
}

}  // namespace
}  // namespace zelk::gost
