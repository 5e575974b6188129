// Against v2ray 4.34: our client through its VLESS inbound (plain TCP, TLS, and HTTP/2 over
// TLS) to a TCP echo and a UDP echo run by the test, and its VLESS outbound (behind its SOCKS
// inbound) through our server side to the TCP echo.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/relay.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/http/h2_conn.h"
#include "kernel/transport/socks5/handshake.h"
#include "kernel/transport/vless/client.h"
#include "kernel/transport/vless/server.h"

namespace zelk::vless {
namespace {

constexpr const char* kV2ray = "/usr/bin/v2ray";
constexpr const char* kUser = "6a1c5d3e-2f4b-4c8a-9d7e-0b1a2c3d4e5f";

utils::UUID User() { return *utils::UUID::FromString(kUser); }

netio::Addr Loopback(int port) { return *netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(port)); }

// Runs v2ray for as long as the object lives. The constructor writes the configuration, starts the
// process and waits for the given ports, so a test must check Ready() before it connects.
class V2ray {
 public:
  V2ray(tls::testing::TestPki& pki, const std::string& config, std::vector<int> ports) {
    auto path = pki.Write("v2ray.json", config);
    proc_ = std::make_unique<testing::PeerProcess>(std::vector<std::string>{kV2ray, "-config", path});
    ready_ = proc_->Started();
    // Once the start or one port has failed, the && skips the remaining waits.
    for (int p : ports) ready_ = ready_ && testing::WaitTcpListening(p);
  }
  bool Ready() const { return ready_; }

 private:
  std::unique_ptr<testing::PeerProcess> proc_;
  bool ready_ = false;
};

using net::testconn::AsBytes;

// Opens a TCP connection to v2ray and, on request, completes a TLS handshake over it, so that
// callers can treat both transports alike.
netio::Task<Result<netio::ConnPtr>> Dial(tls::testing::TestPki& pki, netio::Addr to, bool with_tls) {
  auto raw = co_await netio::DialTCP(to);
  // One return serves two cases: a failed dial, whose error is passed on, and a plain connection
  // that needs no TLS.
  if (!raw || !with_tls) co_return raw;
  auto cfg = pki.Config();
  auto conn = co_await tls::Client(*raw, cfg, std::move(*tls::StandardClientHello(*cfg)));
  if (!conn) co_return Fail(conn.error());
  co_return netio::ConnPtr(*conn);
}

TEST(VlessPeer, OurClientThroughV2rayInbound) {
  if (!testing::HaveProgram(kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  tls::testing::TestPki pki;
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "v2ray");
  // Each inbound needs its own port, since one v2ray process serves both transports during the
  // test. The ports are picked here because they have to be written into the configuration before
  // v2ray starts.
  int plain = testing::FreeLoopbackPort();
  int secured = testing::FreeLoopbackPort();
  // Both inbounds share the user and the protocol and differ in port and stream settings, which
  // are passed as a JSON object and inserted unquoted.
  auto inbound = [&](int port, const std::string& stream) {
    return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUser + R"("}],"decryption":"none"},)" +
           R"("streamSettings":)" + stream + "}";
  };
  std::string config =
      R"({"log":{"loglevel":"none"},"inbounds":[)" + inbound(plain, R"({"network":"tcp"})") + "," +
      inbound(secured, R"({"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
                           cert + R"(","keyFile":")" + key + R"("}]}})") +
      R"(],"outbounds":[{"protocol":"freedom"}]})";
  V2ray v2ray(pki, config, {plain, secured});
  ASSERT_TRUE(v2ray.Ready());
  Client client(User(), std::nullopt);
  testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Port 0 lets the system choose; LocalAddr() later supplies the real port for the request.
    auto ln = netio::ListenTCP(ex, Loopback(0));
    CO_ASSERT_TRUE(ln);
    using boost::asio::ip::udp;
    udp::socket s(ex);
    s.open(udp::v4());
    s.bind({boost::asio::ip::address_v4::loopback(), 0});
    auto echo = netio::NewUdpConn(std::move(s));
    // The listener and the UDP socket are shared by both rounds, while each round dials fresh
    // connections to v2ray.
    for (bool with_tls : {false, true}) {
      SCOPED_TRACE(with_tls ? "tls" : "tcp");
      auto server = Loopback(with_tls ? secured : plain);
      // TCP: the request rides with the first bytes; the echo comes back behind the response.
      auto raw = co_await Dial(pki, server, with_tls);
      CO_ASSERT_TRUE(raw);
      // The echo address goes through its SOCKS form to become a DstAddr. The false leaves
      // DstAddr::UDP unset, which RequestCommand turns into CommandTCP.
      auto conn = client.StreamConn(*raw, *DstAddrFromSocks(*socks5::ParseAddrToSocksAddr((*ln)->LocalAddr()), false));
      CO_ASSERT_TRUE(conn);
      std::string msg = "through v2ray's vless inbound";
      auto back = co_await testing::EchoThrough(**conn, **ln, msg);
      CO_ASSERT_TRUE(back);
      EXPECT_EQ(*back, msg);
      (void)(*conn)->Close();

      // UDP: length-prefixed datagrams both ways.
      auto uraw = co_await Dial(pki, server, with_tls);
      CO_ASSERT_TRUE(uraw);
      // The true selects CommandUDP, so v2ray treats the stream as length-prefixed datagrams
      // instead of plain bytes.
      auto uconn = client.StreamConn(*uraw, *DstAddrFromSocks(*socks5::ParseAddrToSocksAddr(echo->LocalAddr()), true));
      CO_ASSERT_TRUE(uconn);
      // The address given here is what the returned datagram is expected to name as its sender, as
      // the framing carries none.
      auto pc = client.PacketConn(*uconn, echo->LocalAddr());
      // v2ray moves datagrams in 2,048-byte buffers: stay below.
      std::vector<std::byte> dgram(1500, std::byte{0x5A});
      CO_ASSERT_TRUE(co_await pc->WriteTo(dgram, echo->LocalAddr()));
      // A UDP payload is shorter than 65536 bytes, so the datagram cannot be cut off by this
      // buffer.
      std::vector<std::byte> buf(65536);
      auto in = co_await echo->ReadFrom(buf);
      CO_ASSERT_TRUE(in);
      EXPECT_EQ(in->n, dgram.size());
      // The test plays the echo itself. It replies to in->from, the socket v2ray sent from,
      // because v2ray has to carry the reply back into the VLESS stream.
      CO_ASSERT_TRUE(co_await echo->WriteTo(std::span(buf).first(in->n), in->from));
      auto d = co_await pc->WaitReadFrom();
      CO_ASSERT_TRUE(d);
      EXPECT_EQ(d->from, echo->LocalAddr());
      EXPECT_EQ(std::vector<std::byte>(d->data.Bytes().begin(), d->data.Bytes().end()), dgram);
      (void)pc->Close();
    }
    (void)echo->Close();
    (void)(*ln)->Close();
  });
}

// The VLESS stream as the body of an HTTP/2 request, over TLS with ALPN h2: the transport of
// v2ray's "http" network.
TEST(VlessPeer, OurClientOverH2ThroughV2rayInbound) {
  if (!testing::HaveProgram(kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  tls::testing::TestPki pki;
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "v2ray");
  int port = testing::FreeLoopbackPort();
  // The host and path in httpSettings must agree with those given to StreamH2Conn below, and the
  // ALPN list with NextProtos; a change on one side needs the same change on the other.
  std::string config = R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                       std::to_string(port) + R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUser +
                       R"("}],"decryption":"none"},"streamSettings":{"network":"http","security":"tls",)"
                       R"("httpSettings":{"host":["example.test"],"path":"/vless-h2"},)"
                       R"("tlsSettings":{"alpn":["h2"],"certificates":[{"certificateFile":")" +
                       cert + R"(","keyFile":")" + key + R"("}]}}}],"outbounds":[{"protocol":"freedom"}]})";
  V2ray v2ray(pki, config, {port});
  ASSERT_TRUE(v2ray.Ready());
  Client client(User(), std::nullopt);
  testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ln = netio::ListenTCP(ex, Loopback(0));
    CO_ASSERT_TRUE(ln);
    auto raw = co_await netio::DialTCP(Loopback(port));
    CO_ASSERT_TRUE(raw);
    auto cfg = pki.Config();
    // This must be set before StandardClientHello builds the hello from cfg, or the hello would
    // not offer h2.
    cfg->NextProtos = {"h2"};
    auto secured = co_await tls::Client(*raw, cfg, std::move(*tls::StandardClientHello(*cfg)));
    CO_ASSERT_TRUE(secured);
    // The layers are stacked from the bottom up: TCP, TLS, HTTP/2, then VLESS. Each takes the
    // connection made by the one before it.
    auto h2 = co_await transport::http::StreamH2Conn(Context::Background(), *secured,
                                                     {.Hosts = {"example.test"}, .Path = "/vless-h2"});
    CO_ASSERT_TRUE(h2);
    auto conn = client.StreamConn(*h2, *DstAddrFromSocks(*socks5::ParseAddrToSocksAddr((*ln)->LocalAddr()), false));
    CO_ASSERT_TRUE(conn);
    // Larger than the HTTP/2 windows' first grants, so flow control runs both ways.
    std::string msg(200'000, 'v');
    // Every seventh byte gets a letter that depends on its position: 'a' at 0, 'h' at 7, 'o' at
    // 14. Since 7 and 26 share no factor, the pattern repeats after 182 bytes, so most lost or
    // reordered pieces show up in the comparison, which a run of equal bytes would hide.
    for (size_t i = 0; i < msg.size(); i += 7) msg[i] = char('a' + i % 26);
    auto back = co_await testing::EchoThrough(**conn, **ln, msg);
    CO_ASSERT_TRUE(back);
    EXPECT_EQ(*back, msg);
    (void)(*conn)->Close();
    (void)(*ln)->Close();
  });
}

// One VLESS connection served the way an inbound would: request, then a relay to the target.
netio::Task<void> Serve(netio::ConnPtr conn) {
  // The callback decides which user ids are admitted; here it is the single id that v2ray is
  // configured with.
  auto req = co_await ReadRequest(conn, [](const utils::UUID& id) { return id == User(); });
  if (!req) {
    // This coroutine is started detached, so no caller receives its error. Recording the failure
    // here makes the reason visible in the test result.
    ADD_FAILURE() << req.error().Message();
    co_return;
  }
  // The target is taken from the request, not from the test, so a wrongly parsed address leads to
  // a failed dial or a missing echo. ToSocksAddr and String turn it into the text that
  // ParseAddrPort expects.
  auto up = co_await netio::DialTCP(*netio::ParseAddrPort("tcp", socks5::String(ToSocksAddr(req->Dst))));
  auto down = NewServerConn(conn, *req);
  // Both results are checked together, before either is dereferenced for the relay.
  if (!up || !down) {
    ADD_FAILURE() << "dial or server conn failed";
    co_return;
  }
  co_await net::Relay(*down, *up);
}

// Sends a message along the chain of test client, v2ray's SOCKS inbound, v2ray's VLESS outbound,
// Serve and the echo target, and expects it back by the same way.
TEST(VlessPeer, V2rayOutboundThroughOurServer) {
  if (!testing::HaveProgram(kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  tls::testing::TestPki pki;
  testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // This listener has to exist before the configuration is built, as its port is written into
    // v2ray's outbound.
    auto vless_ln = netio::ListenTCP(ex, Loopback(0));
    auto echo_ln = netio::ListenTCP(ex, Loopback(0));
    CO_ASSERT_TRUE(vless_ln && echo_ln);
    // v2ray binds this port itself, so a free number is chosen in advance instead of opening a
    // listener.
    int socks = testing::FreeLoopbackPort();
    std::string config = R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                         std::to_string(socks) + R"(,"protocol":"socks","settings":{"udp":false}}],)" +
                         R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                         std::to_string((*vless_ln)->LocalAddr().port) + R"(,"users":[{"id":")" + kUser +
                         R"(","encryption":"none"}]}]}}]})";
    V2ray v2ray(pki, config, {socks});
    CO_ASSERT_TRUE(v2ray.Ready());
    auto client = co_await netio::DialTCP(Loopback(socks));
    CO_ASSERT_TRUE(client);
    auto target = *socks5::ParseAddrToSocksAddr((*echo_ln)->LocalAddr());
    // Command 1 is CONNECT in SOCKS5. The target is the echo listener, which v2ray must pass on in
    // its VLESS request.
    CO_ASSERT_TRUE(co_await socks5::ClientHandshake(*client, target, 1, std::nullopt));
    std::string msg = "v2ray's vless outbound to our server";
    CO_ASSERT_TRUE(co_await (*client)->Write(AsBytes(msg)));
    auto in = co_await (*vless_ln)->Accept();
    CO_ASSERT_TRUE(in);
    // Serve has to run before the next accept: it is what dials the echo listener, so awaiting it
    // here or starting it later would leave the test waiting.
    boost::asio::co_spawn(in->executor, Serve(in->conn), boost::asio::detached);
    auto echo = co_await (*echo_ln)->Accept();
    CO_ASSERT_TRUE(echo);
    boost::asio::co_spawn(echo->executor, testing::Echo(echo->conn), boost::asio::detached);
    std::string back(msg.size(), '\0');
    // TCP may deliver the echo in pieces, so the read continues until all msg.size() bytes are in
    // back.
    CO_ASSERT_TRUE(co_await netio::ReadFull(**client, std::as_writable_bytes(std::span(back))));
    EXPECT_EQ(back, msg);
    (void)(*client)->Close();
    (void)(*vless_ln)->Close();
    (void)(*echo_ln)->Close();
  });
}

}  // namespace
}  // namespace zelk::vless
