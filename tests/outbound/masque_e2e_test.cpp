// The MASQUE outbound in the real core: curl through the mixed port and a DNS question over
// SOCKS5 UDP cross the "masque" entry, a CONNECT-IP tunnel over HTTP/3 or HTTP/2 to our own
// server half on a thread of this test, and the server's IP stack, whose gateway relays them to
// the local origin and to dnsmasq for real. The layer-4 mode carries curl on HTTP/3 CONNECT
// streams. The server's certificate is trusted by its pinned key alone.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/command_output.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "kernel/transport/masque/tls_config.h"
#include "kernel/transport/quic/testing/test_support.h"
#include "tests/core/core_session.h"
#include "tests/outbound/masque_test_server.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

namespace qt = zelk::quic::testing;
using boost::asio::ip::make_address;

// The far stack's only address, and the host in curl's URLs for the CONNECT-IP cases. The DNS
// question repeats it as the bytes {10, 9, 0, 1}, so the two have to change together.
constexpr const char* kGateway = "10.9.0.1";

// EVP_EncodeBlock writes four characters for every three bytes or part of them, then a NUL that
// its return value leaves out. For 91 bytes that is 4 * 31 = 124 characters in a buffer of 125,
// cut back to 124.
std::string Base64(const std::vector<unsigned char>& der) {
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(), static_cast<int>(der.size()))));
  return out;
}

// Each instance makes a fresh P-256 pair, so two of them never stand for the same party. Both
// exports are base64 over DER, the form in which the entry takes its keys.
struct EcKey {
  ca::EvpPkeyPtr key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  std::string Private() const {
    std::vector<unsigned char> der(static_cast<size_t>(i2d_PrivateKey(key.get(), nullptr)));
    // The call with a null pointer only measured the length. The second one writes and moves the
    // pointer past the end, hence a copy of it rather than the vector's own.
    unsigned char* p = der.data();
    i2d_PrivateKey(key.get(), &p);
    return Base64(der);
  }
  // Encodes the SubjectPublicKeyInfo, so the algorithm and curve travel with the key.
  std::string Public() const {
    std::vector<unsigned char> der(static_cast<size_t>(i2d_PUBKEY(key.get(), nullptr)));
    unsigned char* p = der.data();
    i2d_PUBKEY(key.get(), &p);
    return Base64(der);
  }
};

// Copies one way until either side ends.
netio::Task<void> Copy(netio::ConnPtr from, netio::ConnPtr to) {
  std::array<std::byte, 16384> b{};
  for (;;) {
    auto n = co_await from->Read(b);
    // A failed read or write ends this direction. Only the writing side of the target is closed
    // then, so the opposite Copy can still deliver what is under way.
    if (!n || !co_await to->Write(std::span(b).first(*n))) break;
  }
  (void)to->CloseWrite();
}

// The far stack's gateway: TCP to port 80 reaches the origin, UDP to port 53 dnsmasq.
netio::Task<void> GatewayTCP(std::shared_ptr<tun::netstack::Listener> l, uint16_t origin) {
  // Serves until accepting fails. A failed dial to the origin costs only the one connection, which
  // is closed so that curl does not wait on it.
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    auto up = co_await netio::DialTCP(netio::Addr::FromIP("tcp", make_address("127.0.0.1"), origin));
    if (!up) {
      (void)(*c)->Close();
      continue;
    }
    auto ex = co_await boost::asio::this_coro::executor;
    // Each direction is a coroutine of its own holding both connections, so neither connection
    // goes away while the other direction still uses it.
    boost::asio::co_spawn(ex, Copy(*c, *up), boost::asio::detached);
    boost::asio::co_spawn(ex, Copy(*up, *c), boost::asio::detached);
  }
}
netio::Task<void> GatewayUDP(netio::PacketConnPtr far, uint16_t dns) {
  std::array<std::byte, 2048> b{};
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    // Questions are taken one at a time: the next is read after this one's answer, so the one
    // buffer is enough and r->from still names the right asker.
    auto r = co_await far->ReadFrom(b);
    if (!r) co_return;
    // One socket per question: its answer goes back to the asker.
    auto up = netio::NewUdpConn(boost::asio::ip::udp::socket(ex, {make_address("127.0.0.1"), 0}));
    const auto to = netio::Addr::FromIP("udp", make_address("127.0.0.1"), dns);
    if (!co_await up->WriteTo(std::span(b).first(r->n), to)) continue;
    std::array<std::byte, 2048> a{};
    auto back = co_await up->ReadFrom(a);
    (void)up->Close();
    if (back) (void)co_await far->WriteTo(std::span(a).first(back->n), r->from);
  }
}

// Our server half, its far stack and gateway, over HTTP/3 (QUIC on a UDP port) or HTTP/2 (TLS
// on a TCP port).
struct MasqueServer {
  MasqueServer(bool h2, uint16_t origin, uint16_t dns) {
    tun::netstack::Options o;
    o.local = {{make_address(kGateway), 32}};
    o.mtu = 1200;
    st->stack = tun::netstack::Stack::New(o);
    auto cert = masque::GenerateCert(key.key.get());
    auto tls = std::make_shared<tls::ServerConfig>();
    tls->certificate = *cert;
    tls->alpn = {h2 ? "h2" : "h3"};
    // Spawning only queues the relays; they run once a thread runs the server's io_context.
    boost::asio::co_spawn(server.io, GatewayTCP(*st->stack->ListenTCP(80), origin), boost::asio::detached);
    boost::asio::co_spawn(server.io, GatewayUDP(*st->stack->ListenUDP(53), dns), boost::asio::detached);
    if (!h2) {
      quic::Config c;
      // The largest value, so that the size of the QUIC packets and not this limit bounds what the
      // client may put in a datagram.
      c.max_datagram_frame_size = 65535;
      qt::StartServer(
          server, tls, [s = st](std::shared_ptr<quic::Connection> c) { return masque::testing::ServeConnectIP(c, s); },
          c);
      return;
    }
    // Port 0 lets the system choose a free port; the one it chose is read back for Entry to write
    // into the core's config.
    tcp = *netio::ListenTCP(server.io.get_executor(), netio::Addr::FromIP("tcp", make_address("127.0.0.1"), 0));
    server.port = tcp->LocalAddr().port;
    // The lambdas capture nothing and take their state as parameters, because a coroutine's frame
    // keeps its parameters but not the captures: those would die with the temporary lambda at the
    // end of this statement.
    boost::asio::co_spawn(
        server.io,
        [](std::shared_ptr<netio::TcpListener> l, std::shared_ptr<tls::ServerConfig> cfg,
           std::shared_ptr<masque::testing::ServerState> st) -> netio::Task<void> {
          for (;;) {
            auto a = co_await l->Accept();
            if (!a) co_return;
            // Each connection gets its own coroutine on its own executor, so a slow TLS handshake
            // does not hold up the accept loop.
            boost::asio::co_spawn(
                a->executor,
                [](netio::ConnPtr raw, std::shared_ptr<tls::ServerConfig> cfg,
                   std::shared_ptr<masque::testing::ServerState> st) -> netio::Task<void> {
                  auto c = co_await tls::Server(raw, cfg);
                  if (c) co_await masque::testing::ServeConnectIPOverH2(*c, st);
                }(a->conn, cfg, st),
                boost::asio::detached);
          }
        }(tcp, tls, st),
        boost::asio::detached);
    // Started last, when the listener, the port and the queued coroutines are all in place.
    server.thread = std::thread([&io = server.io] { io.run(); });
  }
  ~MasqueServer() {
    if (tcp) (void)tcp->Close();
    st->stack->Close();
  }
  // Holds the client's private key and the server's public one, which is the pin. The uri's host
  // is not the address dialled: it and the path only show up in the CONNECT request, where the
  // test looks for them. The extra text must start with a comma, as in ", network: h2".
  std::string Entry(const EcKey& client, const std::string& extra) const {
    return "{name: mq, type: masque, server: 127.0.0.1, port: " + std::to_string(server.port) +
           ", private-key: " + client.Private() + ", public-key: " + key.Public() +
           ", ip: 10.9.0.2, udp: true, uri: 'https://masque.example.test/masque/ip'" + extra + "}";
  }

  EcKey key;
  std::shared_ptr<masque::testing::ServerState> st = std::make_shared<masque::testing::ServerState>();
  // Declared after key and st, so it is destroyed before them and what runs on it can still use
  // both.
  qt::ServerThread server;
  std::shared_ptr<netio::TcpListener> tcp;
};

// The empty --noproxy overrides any no_proxy of the environment, so loopback URLs go through the
// proxy too. With -sS and 2>&1 a failure returns curl's error text, which then shows in the failed
// comparison.
std::string Curl(int mixed, const std::string& url) {
  return CommandOutput("/usr/bin/curl -sS --max-time 60 --noproxy '' -x http://127.0.0.1:" + std::to_string(mixed) +
                       " '" + url + "' 2>&1");
}

TEST(MasqueOutboundE2E, CarriesTcpAndUdpThroughConnectIP) {
  if (!HaveCurl() || !dns::testing::HaveDnsmasq()) GTEST_SKIP() << "curl or dnsmasq is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/masque-e2e.test/10.9.8.7"});
  ASSERT_TRUE(dnsmasq.Running());
  // More than a window of the stacks' TCP, so that the tunnel carries many full-sized packets.
  std::string body(1 << 20, 'x');
  // Steps of 7 visit all 26 letters before repeating (a, h, o, v, c, ...), so a lost or misplaced
  // piece changes the body unless it is shifted by a multiple of 26.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  OriginServer origin(body);
  for (const std::string network : {"h3", "h2"}) {
    SCOPED_TRACE(network);
    MasqueServer server(network == "h2", static_cast<uint16_t>(origin.port()), static_cast<uint16_t>(dnsmasq.Port()));
    const EcKey client;
    CoreSession s;
    const int mixed = FreeLoopbackPort();
    s.WriteConfig(OneProxyConfig(mixed, server.Entry(client, ", network: " + network)));
    ASSERT_EQ(s.InitAndSetup(), "");
    ASSERT_EQ(s.Result("startListener"), true);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Curl(mixed, std::string("http://") + kGateway + "/"), body);
    // Port 53 is the far stack's, not dnsmasq's real port; GatewayUDP makes the change, so an
    // answer shows that the question came out of the tunnel.
    EXPECT_EQ(DnsThroughSocks(mixed, 53, "masque-e2e.test", 10000, {10, 9, 0, 1}), "10.9.8.7");
    // One tunnel carried all of it, opened as the service expects.
    EXPECT_EQ(server.st->Field(":method"), "CONNECT");
    // The two versions name the protocol differently: HTTP/3 in the :protocol pseudo-header,
    // HTTP/2 in a plain header. The 443 in the authority is the https default, as the uri gives no
    // port.
    if (network == "h3") {
      EXPECT_EQ(server.st->Field(":protocol"), "cf-connect-ip");
      EXPECT_EQ(server.st->Field(":path"), "/masque/ip");
    } else {
      EXPECT_EQ(server.st->Field("cf-connect-proto"), "cf-connect-ip");
      EXPECT_EQ(server.st->Field(":authority"), "masque.example.test:443");
    }
    // The server's thread may still be counting, so the number is read under the lock. The bodies
    // flow towards the client, so much of what arrives here is acknowledgements: 1 MiB in packets
    // of at most 1,200 bytes is over 870 packets per download, and 100 is a low floor.
    std::lock_guard lock(server.st->mu);
    EXPECT_GT(server.st->datagramsIn, 100);
  }
}

TEST(MasqueOutboundE2E, AWrongServerKeyIsRefused) {
  if (!HaveCurl() || !dns::testing::HaveDnsmasq()) GTEST_SKIP() << "curl or dnsmasq is not installed";
  OriginServer origin("never");
  MasqueServer server(false, static_cast<uint16_t>(origin.port()), 1);
  const EcKey client, other;
  CoreSession s;
  const int mixed = FreeLoopbackPort();
  std::string entry = server.Entry(client, "");
  // The server keeps presenting its own certificate while the entry now pins another key; all else
  // in the entry stays right, so the pin alone can cause the refusal.
  entry.replace(entry.find(server.key.Public()), server.key.Public().size(), other.Public());
  s.WriteConfig(OneProxyConfig(mixed, entry));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);
  EXPECT_NE(Curl(mixed, std::string("http://") + kGateway + "/"), "never");
  EXPECT_EQ(origin.Requests(), 0);
  // No CONNECT was recorded, so the client gave up before it sent any request, not because the
  // server turned one down.
  EXPECT_EQ(server.st->Field(":method"), "");
}

// This mode needs no IP stack on the far side: the entry has neither ip nor uri, and curl asks for
// the origin's own URL instead of the gateway's address.
TEST(MasqueOutboundE2E, TheLayer4ModeCarriesTcpOnConnectStreams) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  OriginServer origin("through the layer-4 mode");
  EcKey key;
  auto cert = masque::GenerateCert(key.key.get());
  ASSERT_TRUE(cert);
  auto tls = std::make_shared<tls::ServerConfig>();
  tls->certificate = *cert;
  tls->alpn = {"h3"};
  qt::ServerThread server;
  qt::StartServer(server, tls, [](std::shared_ptr<quic::Connection> c) { return masque::testing::ServeL4(c); });
  const EcKey client;
  CoreSession s;
  const int mixed = FreeLoopbackPort();
  s.WriteConfig(OneProxyConfig(mixed, "{name: mq, type: masque, server: 127.0.0.1, port: " +
                                          std::to_string(server.port) + ", private-key: " + client.Private() +
                                          ", public-key: " + key.Public() + ", network: h3-l4proxy, udp: true}"));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Curl(mixed, origin.URL()), "through the layer-4 mode");
  // Each of the three replies must have come from the origin itself.
  EXPECT_EQ(origin.Requests(), 3);
}

}  // namespace
}  // namespace zelk::testing
