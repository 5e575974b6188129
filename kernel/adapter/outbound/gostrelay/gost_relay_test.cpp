// The gost-relay outbound from its configuration entry: construction checks, the relay
// options it hands on, and TCP and UDP through our relay server in TLS with smux.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/adapter/outbound/gostrelay/gost_relay.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/structure/value.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/gost/server.h"

namespace zelk::outbound {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;

// Takes the same route as a configuration entry: YAML text, then the decoder, then NewGostRelay. A
// decoder error is returned as it is, so a test can tell it from the factory's own check by the
// message.
Result<std::shared_ptr<GostRelay>> FromEntry(const std::string& yaml) {
  auto v = structure::ParseYaml(yaml);
  EXPECT_TRUE(v && v->IsMap()) << yaml;
  GostRelayOption option;
  if (auto r = structure::ProxyDecoder().Decode(v->AsMap(), &option); !r) return Fail(std::move(r.error()));
  return NewGostRelay(std::move(option));
}

TEST(GostRelayOutbound, Construction) {
  // These entries decode without trouble, so the error comes from NewGostRelay: a port below the
  // range, one above it, and a server that is present but empty.
  for (const char* bad :
       {"{name: g, server: h, port: 0}", "{name: g, server: h, port: 70000}", "{name: g, server: '', port: 80}"}) {
    auto g = FromEntry(bad);
    ASSERT_FALSE(g) << bad;
    EXPECT_EQ(g.error().Message(), "gost-relay g requires a valid server and port");
  }
  // A port left out is a different case from port 0. The field isn't marked kOmitEmpty, so the
  // decoder refuses the entry before NewGostRelay runs.
  auto missing = FromEntry("{name: g, server: h}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "'' has unset fields: port");

  // Sets every relay option to a value of its own, so an option that isn't handed on shows up in
  // the checks below.
  auto g = FromEntry(
      "{name: g, server: '::1', port: 8443, forward: true, udp: true, tls: true, mux: true, sni: s.test,"
      " username: u, password: p, skip-cert-verify: true, name-cert-verify: n.test, fingerprint: f,"
      " certificate: c, private-key: k, client-fingerprint: chrome, dialer-proxy: other}");
  ASSERT_TRUE(g) << g.error().Message();
  // The address gets brackets around an IPv6 server, while the relay option further down keeps the
  // bare "::1".
  EXPECT_EQ((*g)->Addr(), "[::1]:8443");
  EXPECT_EQ((*g)->Type(), api::AdapterType::GostRelay);
  EXPECT_TRUE((*g)->SupportUDP());
  EXPECT_TRUE((*g)->ProxyInfo().SMUX);
  EXPECT_EQ((*g)->ProxyInfo().DialerProxy, "other");
  const auto& o = (*g)->dialer().option();
  EXPECT_EQ(o.Server, "::1");
  EXPECT_EQ(o.Port, 8443);
  EXPECT_TRUE(o.Forward && o.TLS && o.Mux && o.SkipCertVerify);
  // One comparison covers eight strings. Their values differ and are joined in a fixed order, so a
  // dropped or swapped field changes the result: user name and password exchanged would give
  // "s.testpu..." instead of "s.testup...".
  EXPECT_EQ(o.SNI + o.Username + o.Password + o.NameCertVerify + o.Fingerprint + o.Certificate + o.PrivateKey +
                o.ClientFingerprint,
            "s.test"
            "u"
            "p"
            "n.test"
            "f"
            "c"
            "k"
            "chrome");
  // With the optional fields left out, mux and udp fall back to false.
  auto plain = FromEntry("{name: g, server: h, port: 1}");
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->ProxyInfo().SMUX);
  EXPECT_FALSE((*plain)->SupportUDP());
}

TEST(GostRelayOutbound, TcpAndUdpThroughOurServer) {
  tls::testing::TestPki pki;
  auto tlsCfg = std::make_shared<tls::ServerConfig>();
  // The server's certificate comes from a PKI created for this test, which is why the client entry
  // below sets skip-cert-verify.
  tlsCfg->certificate = pki.Certificate(pki.Leaf("P-256"));
  gost::RelayServer server({.Username = "u", .Password = "p", .TLS = tlsCfg, .Mux = true});
  // The entry has to match the server's settings: the same credentials, with both TLS and mux
  // switched on.
  auto g = FromEntry("{name: g, server: 127.0.0.1, port: " + std::to_string(server.Port()) +
                     ", udp: true, tls: true, mux: true, skip-cert-verify: true, username: u, password: p}");
  ASSERT_TRUE(g) << g.error().Message();
  // Lives outside the coroutine so that the check after RunTask can still read it.
  uint16_t udpPort = 0;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which is read back through LocalAddr below.
    auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    // The CO_ variants are needed in here because gtest's ASSERT macros use a plain return, which
    // a coroutine doesn't allow.
    CO_ASSERT_TRUE(ln);
    boost::asio::co_spawn(
        ex,
        [ln = *ln]() -> netio::Task<void> {
          // Accepts a single connection, which is enough for the one TCP dial below.
          auto a = co_await ln->Accept();
          if (a) boost::asio::co_spawn(a->executor, zelk::testing::Echo(a->conn), boost::asio::detached);
        },
        boost::asio::detached);
    auto md = std::make_shared<api::Metadata>();
    md->DstIP = boost::asio::ip::make_address("127.0.0.1");
    // The destination is the echo listener, not the relay server. The dial reaches the relay
    // through the adapter's configured address.
    md->DstPort = (*ln)->LocalAddr().port;
    auto c = co_await (*g)->DialContext(Context::Background(), md);
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE(co_await (*c)->Write(AsBytes("ping")));
    std::string back(4, '\0');
    // A stream may hand over "ping" in pieces, so the read goes on until all four bytes are there.
    CO_ASSERT_TRUE(co_await netio::ReadFull(**c, std::as_writable_bytes(std::span(back))));
    EXPECT_EQ(back, "ping");
    // The chain holds the adapter's configured name, which shows that the stream was wrapped as a
    // connection of this adapter.
    EXPECT_EQ((*c)->Chains(), api::Chain{"g"});
    (void)(*c)->Close();

    // A UDP session to an IPv4-mapped destination reaches the plain IPv4 address.
    boost::asio::ip::udp::socket sock(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // The port must be read before the socket is moved into the packet connection on the next
    // line.
    uint16_t port = udpPort = sock.local_endpoint().port();
    auto echo = netio::NewUdpConn(std::move(sock));
    boost::asio::co_spawn(
        ex,
        [echo]() -> netio::Task<void> {
          std::vector<std::byte> b(2048);
          // Echoes one datagram to its sender and ends, matching the single exchange below.
          auto r = co_await echo->ReadFrom(b);
          if (r) (void)co_await echo->WriteTo(std::span(b).first(r->n), r->from);
        },
        boost::asio::detached);
    auto umd = std::make_shared<api::Metadata>();
    umd->NetWork = api::NetWork::UDP;
    // The mapped form of the echo socket's address, which ListenPacketContext has to reduce to
    // plain IPv4.
    umd->DstIP = boost::asio::ip::make_address("::ffff:127.0.0.1");
    umd->DstPort = port;
    auto pc = co_await (*g)->ListenPacketContext(Context::Background(), umd);
    CO_ASSERT_TRUE(pc);
    // Datagrams are addressed with the plain IPv4 form, the same one the relay session was opened
    // for.
    auto to = netio::Addr::FromIP("udp", boost::asio::ip::make_address("127.0.0.1"), port);
    CO_ASSERT_TRUE(co_await (*pc)->WriteTo(AsBytes("dgram"), to));
    std::vector<std::byte> b(64);
    auto r = co_await (*pc)->ReadFrom(b);
    CO_ASSERT_TRUE(r);
    // Only the first r->n bytes belong to the datagram; the rest of the 64-byte buffer is padding.
    EXPECT_EQ(AsString(std::span(b).first(r->n)), "dgram");
    (void)(*pc)->Close();
    (void)echo->Close();
    (void)(*ln)->Close();
  });
  // The UDP session was opened after the TCP stream, so the last target is the UDP one. The text
  // has no "::ffff:" prefix, which shows that the address was unmapped before it was sent.
  EXPECT_EQ(server.Stats().lastTarget, "127.0.0.1:" + std::to_string(udpPort));
}

TEST(GostRelayOutbound, FailuresNameTheServer) {
  // A port nobody listens on.
  auto probe = netio::ParseAddrPort("tcp", "127.0.0.1:0");
  uint16_t dead = 0;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ln = netio::ListenTCP(co_await boost::asio::this_coro::executor, *probe);
    // The port number is kept while the listener is closed again, so a later dial to it finds no
    // one listening.
    dead = (*ln)->LocalAddr().port;
    (void)(*ln)->Close();
  });
  // Construction succeeds even though the server is dead, because building the adapter doesn't
  // connect to it. The failure appears with the first dial.
  auto g = FromEntry("{name: g, server: 127.0.0.1, port: " + std::to_string(dead) + ", udp: true}");
  ASSERT_TRUE(g);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto md = std::make_shared<api::Metadata>();
    // The destination is a name without an IP. The expected error still starts with the relay
    // server's address, not with this name.
    md->Host = "example.test";
    md->DstPort = 80;
    auto c = co_await (*g)->DialContext(Context::Background(), md);
    CO_ASSERT_FALSE(c);
    // Only the prefix is compared, as the cause behind it is the text of the underlying connect
    // failure.
    EXPECT_TRUE(c.error().Message().starts_with("127.0.0.1:" + std::to_string(dead) + " connect error: "))
        << c.error().Message();
    auto umd = std::make_shared<api::Metadata>();
    umd->NetWork = api::NetWork::UDP;
    // An address from a range reserved for documentation. The error has to name the relay server
    // here too, with "udp" marking the kind of dial.
    umd->DstIP = boost::asio::ip::make_address("192.0.2.1");
    umd->DstPort = 53;
    auto pc = co_await (*g)->ListenPacketContext(Context::Background(), umd);
    CO_ASSERT_FALSE(pc);
    EXPECT_TRUE(pc.error().Message().starts_with("127.0.0.1:" + std::to_string(dead) + " udp connect error: "))
        << pc.error().Message();
  });
}

}  // namespace
}  // namespace zelk::outbound
