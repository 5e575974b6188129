// Our Hysteria (version 1) client against our server on loopback: TCP echoed through a stream
// and UDP through datagrams, whole and in fragments, plain, XPlus-obfuscated, in the
// wechat-video disguise and hopping over the server's ports; a wrong password refused with
// "auth error: %s"; the obfuscation really hides the QUIC packets. Fake TCP between two
// network namespaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <cstring>

#include "kernel/common/testing/netns.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/utils/random.h"
#include "kernel/component/dialer/dialer.h"
#include "kernel/transport/hysteria/core/client.h"
#include "kernel/transport/hysteria/core/test_server.h"
#include "kernel/transport/hysteria/faketcp/segment.h"
#include "kernel/transport/hysteria/faketcp/test_netns.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::hysteria {
namespace {

using zelk::testing::RunTask;
namespace asio = boost::asio;
namespace qt = zelk::quic::testing;

using hysteria2::testing::DirectPacketDialer;

// Builds a complete client configuration for a server on loopback; tests then change the fields
// they are about. The dial function captures the TLS settings by shared pointer, so a redial uses
// the same ones.
ClientConfig TestClientConfig(tls::testing::TestPki& pki, uint16_t port, std::string auth) {
  ClientConfig c;
  c.server = "127.0.0.1:" + std::to_string(port);
  c.auth.assign(auth.begin(), auth.end());
  c.send_bps = 50'000'000;
  c.recv_bps = 50'000'000;
  c.packet_dialer = std::make_shared<DirectPacketDialer>();
  auto tls = pki.Config("example.test");
  tls->NextProtos = {"hysteria"};
  std::shared_ptr<const ca::TLSConfig> shared = tls;
  c.dial_quic = [shared](Context ctx, std::string address, std::shared_ptr<api::Dialer> pd) {
    quic::Config q;
    // A QUIC endpoint announces with a nonzero frame size that it accepts datagrams, which the UDP
    // sessions depend on. The handshake limit keeps a failing dial to three seconds.
    q.max_datagram_frame_size = 65535;
    q.handshake_timeout = std::chrono::seconds(3);
    return tuic::common::DialQuic(std::move(ctx), std::move(address), {}, std::move(pd), shared, q);
  };
  return c;
}

// The round trip shared by the loopback and fake TCP tests: 100000 bytes over a stream, then two
// sizes of UDP message through a session. It closes its own stream and session but leaves the
// client open, so a caller can run it again on the same connection.
netio::Task<void> EchoesTcpAndUdp(Client& client, testing::TestServer& server) {
  auto tcp = co_await client.DialTCP(Context::Background(), "127.0.0.1", server.tcp_echo_port);
  // Logged separately because CO_ASSERT_TRUE leaves the coroutine without showing the error's
  // text.
  if (!tcp) ADD_FAILURE() << tcp.error().Message();
  CO_ASSERT_TRUE(tcp.has_value());
  const auto payload = qt::TestBytes(100000);
  // The write runs beside the read loop: awaiting it first could block once the buffers fill, as
  // nobody would be reading the echo.
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [c = *tcp, &payload]() -> netio::Task<void> { (void)co_await c->Write(std::as_bytes(std::span(payload))); },
      asio::detached);
  std::vector<uint8_t> got;
  std::vector<std::byte> buf(65536);
  while (got.size() < payload.size()) {
    auto n = co_await (*tcp)->Read(buf);
    if (!n) break;
    got.insert(got.end(), reinterpret_cast<uint8_t*>(buf.data()), reinterpret_cast<uint8_t*>(buf.data()) + *n);
  }
  EXPECT_EQ(got, payload);
  (void)(*tcp)->Close();

  auto udp = co_await client.DialUDP(Context::Background());
  if (!udp) ADD_FAILURE() << udp.error().Message();
  CO_ASSERT_TRUE(udp.has_value());
  auto echo = netio::Addr::FromIP("udp", asio::ip::make_address("127.0.0.1"), server.udp_echo_port);
  for (size_t size : {size_t{40}, size_t{3000}}) {  // 3000 bytes go in fragments both ways
    const auto datagram = qt::TestBytes(size);
    bool echoed = false;
    // A reply may belong to an earlier send, so a mismatch leads to another round, at most five
    // per size; a failed read ends the check at once.
    for (int attempt = 0; attempt < 5 && !echoed; ++attempt) {
      CO_ASSERT_TRUE((co_await (*udp)->WriteTo(std::as_bytes(std::span(datagram)), echo)).has_value());
      auto r = co_await (*udp)->ReadFrom(buf);
      if (!r) ADD_FAILURE() << r.error().Message();
      CO_ASSERT_TRUE(r.has_value());
      // The source travels back inside the UDP message, so this checks that host and port survive
      // the trip as well as the payload.
      EXPECT_EQ(r->from, echo);
      echoed = r->n == datagram.size() &&
               std::equal(datagram.begin(), datagram.end(), reinterpret_cast<const uint8_t*>(buf.data()));
    }
    EXPECT_TRUE(echoed) << size;
  }
  (void)(*udp)->Close();
}

// Runs the same echoes once per packet form. Both ends must agree on key and disguise, so the two
// configurations are filled from the same row.
TEST(HysteriaLoopback, CarriesTcpAndUdpInEveryPacketForm) {
  tls::testing::TestPki pki;
  struct Case {
    const char* name;
    std::optional<std::string> obfs;
    bool wechat;
    int ports;
  } cases[] = {
      {"plain", std::nullopt, false, 1},
      {"xplus", "obfs key", false, 1},
      {"wechat-video", std::nullopt, true, 1},
      {"wechat-video with xplus", "obfs key", true, 1},
      {"hopping with xplus", "obfs key", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sc = testing::TestServerConfig(pki, "the password");
    if (c.obfs) sc.obfs = XPlus(*c.obfs);
    sc.wechat = c.wechat;
    testing::TestServer server(sc, c.ports);
    ASSERT_TRUE(server.Running());
    auto cc = TestClientConfig(pki, server.ports[0], "the password");
    if (c.obfs) cc.obfs = XPlus(*c.obfs);
    if (c.wechat) cc.protocol = "wechat-video";
    // The client dials ports[0] and gets all three ports to hop over, at one second instead of the
    // default ten.
    if (c.ports > 1) {
      cc.hop_ports = server.ports;
      cc.hop_interval = std::chrono::seconds(1);
    }
    RunTask([&]() -> netio::Task<void> {
      auto client = Client::New(cc);
      CO_ASSERT_TRUE(client.has_value());
      co_await EchoesTcpAndUdp(**client, server);
      // A second stream reuses the connection: one hello in all.
      auto again = co_await (*client)->DialTCP(Context::Background(), "127.0.0.1", server.tcp_echo_port);
      EXPECT_TRUE(again.has_value());
      if (again) (void)(*again)->Close();
      (void)(*client)->Close();
    });
    // One hello for the whole client, and two TCP streams: the one in EchoesTcpAndUdp and the one
    // opened after it. The 3000-byte message accounts for the fragments; their number depends on
    // datagram size and repeated sends, hence a lower bound.
    auto st = server.Stats();
    EXPECT_EQ(st.authenticated, 1u);
    EXPECT_EQ(st.tcp_streams, 2u);
    EXPECT_GE(st.udp_fragments, 1u);
  }
}

// Covers a refused hello, a refused stream and a client already closed, then the stream refusal
// again with fast open, and last the protocol names turned down before any dial.
TEST(HysteriaLoopback, RefusalsNameTheirCause) {
  tls::testing::TestPki pki;
  testing::TestServer server(testing::TestServerConfig(pki, "the password"));
  ASSERT_TRUE(server.Running());
  RunTask([&]() -> netio::Task<void> {
    auto wrong = Client::New(TestClientConfig(pki, server.ports[0], "not it"));
    CO_ASSERT_TRUE(wrong.has_value());
    auto c = co_await (*wrong)->DialTCP(Context::Background(), "127.0.0.1", server.tcp_echo_port);
    CO_ASSERT_FALSE(c.has_value());
    // The client adds just the prefix; "wrong password" is the message from the server's hello.
    EXPECT_EQ(c.error().Message(), "auth error: wrong password");

    auto good = Client::New(TestClientConfig(pki, server.ports[0], "the password"));
    CO_ASSERT_TRUE(good.has_value());
    // Port 1 is expected to have no listener. The reason after the prefix comes from the server,
    // so the test pins the prefix alone.
    auto refused = co_await (*good)->DialTCP(Context::Background(), "127.0.0.1", 1);
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Message().starts_with("connection rejected: ")) << refused.error().Message();
    (void)(*good)->Close();
    // Close sets the flag that GetSession looks at before it connects, so this dial fails without
    // a new connection.
    auto closed = co_await (*good)->DialTCP(Context::Background(), "127.0.0.1", server.tcp_echo_port);
    CO_ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().Message(), "closed");
  });
  // Fast open: the dial returns before the answer, the refusal comes with the first read.
  RunTask([&]() -> netio::Task<void> {
    auto cc = TestClientConfig(pki, server.ports[0], "the password");
    cc.fast_open = true;
    auto fast = Client::New(cc);
    CO_ASSERT_TRUE(fast.has_value());
    auto c = co_await (*fast)->DialTCP(Context::Background(), "127.0.0.1", 1);
    // Succeeds although the target refuses: OpenFast has sent the request and read nothing.
    CO_ASSERT_TRUE(c.has_value());
    std::vector<std::byte> buf(64);
    // The first Read parses the response ahead of any data, so the refusal appears here.
    auto r = co_await (*c)->Read(buf);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with("connection rejected: ")) << r.error().Message();
    auto ok = co_await (*fast)->DialTCP(Context::Background(), "127.0.0.1", server.tcp_echo_port);
    CO_ASSERT_TRUE(ok.has_value());
    const std::string hello = "hello through fast open";
    // Written before the response has been read; the reads below must strip the response and
    // return the echo alone.
    CO_ASSERT_TRUE((co_await (*ok)->Write(std::as_bytes(std::span(hello)))).has_value());
    std::string got;
    while (got.size() < hello.size()) {
      auto n = co_await (*ok)->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, hello);
    (void)(*fast)->Close();
  });
  for (const char* p : {"UDP", "quic"}) {
    EXPECT_EQ(CheckProtocol(p).error().Message(), std::string("unsupported protocol: ") + p);
  }
  for (const char* p : {"udp", "", "wechat-video", "faketcp"}) EXPECT_TRUE(CheckProtocol(p)) << p;
}

TEST(HysteriaObfs, XPlusRoundTripsAndHidesTheDatagram) {
  XPlus x("key"), other("other key");
  const Bytes plain = {'q', 'u', 'i', 'c', 0, 1, 2, 3};
  Bytes a(plain.size() + XPlus::kSaltSize), b(a.size());
  EXPECT_EQ(x.Obfuscate(plain, a), a.size());
  x.Obfuscate(plain, b);
  EXPECT_NE(a, b);  // a new salt each time
  Bytes back(plain.size());
  EXPECT_EQ(x.Deobfuscate(a, back), plain.size());
  EXPECT_EQ(back, plain);
  // A wrong key is not detected at this layer: the length comes out right and the bytes wrong, so
  // it is left to QUIC to discard such a packet.
  EXPECT_EQ(other.Deobfuscate(a, back), plain.size());
  EXPECT_NE(back, plain);
  Bytes empty(XPlus::kSaltSize);
  EXPECT_EQ(x.Obfuscate({}, empty), XPlus::kSaltSize);
  EXPECT_EQ(x.Deobfuscate(empty, back), 0u);  // only a salt: dropped
}

}  // namespace
}  // namespace zelk::hysteria

namespace zelk::hysteria {
namespace {

namespace ft = faketcp::testing;

// From the peer's namespace, as if from the server's port: segments with every flag and wild
// numbers, garbage payloads (QUIC drops them), headers cut short, to the client's port.
bool SendHostileSegments(const std::string& peer, uint16_t server_port, uint16_t client_port) {
  return zelk::testing::InNamedNetns(peer, [&] {
    // A raw TCP socket takes the segment as built here, header included, and the kernel adds the
    // IP header. That allows flags and numbers an ordinary socket would not send.
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, ft::kOurAddress, &to.sin_addr);
    // The encoder needs both addresses because the TCP checksum covers them.
    const auto src = asio::ip::make_address(ft::kPeerAddress), dst = asio::ip::make_address(ft::kOurAddress);
    const uint8_t flags[] = {faketcp::kPsh | faketcp::kAck, faketcp::kSyn, faketcp::kRst, faketcp::kFin, faketcp::kAck,
                             faketcp::kSyn | faketcp::kAck, 0xFF};
    bool sent = true;
    for (int i = 0; i < 300; ++i) {
      faketcp::Segment seg;
      seg.src_port = server_port;
      seg.dst_port = client_port;
      seg.seq = static_cast<uint32_t>(utils::FastRandom());
      seg.ack = static_cast<uint32_t>(utils::FastRandom());
      // Cycles through the seven patterns: 300 segments make 42 full rounds and six more.
      seg.flags = flags[i % std::size(flags)];
      const auto payload = qt::TestBytes(utils::FastRandomBelow(1400));
      auto h = faketcp::EncodeHeader(seg, src, dst, payload);
      std::vector<uint8_t> packet(h.begin(), h.end());
      packet.insert(packet.end(), payload.begin(), payload.end());
      // Every tenth packet, thirty in all, is cut to between 0 and kHeaderSize - 1 bytes.
      if (i % 10 == 9) packet.resize(utils::FastRandomBelow(faketcp::kHeaderSize));  // not a whole header
      // sendto stands left of &&, so later packets still go out after a failure, while sent stays
      // false from then on.
      sent = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0 && sent;
    }
    ::close(fd);
    return sent;
  });
}

// The client's port towards the server, as the system lists the connection.
uint16_t ClientPort(const std::string& server_port) {
  // The options ask ss for numeric TCP output without a heading. atoi reads the digits after our
  // address and colon and stops at the first other character; a result of 0 means no connection
  // was found, which the test counts as a failure.
  const std::string line = zelk::testing::CommandOutput(std::string("ss -Htn state established dst ") +
                                                        ft::kPeerAddress + ":" + server_port);
  const auto at = line.find(std::string(ft::kOurAddress) + ":");
  if (at == std::string::npos) return 0;
  return static_cast<uint16_t>(std::atoi(line.c_str() + at + std::strlen(ft::kOurAddress) + 1));
}

// Both ends over fake TCP between two namespaces, plain and with XPlus; each end's firewall
// rule is there while it runs and gone once it closed. A hostile segment stream in the middle
// leaves the connection carrying.
TEST(HysteriaFakeTcp, CarriesTcpAndUdpBetweenNamespacesAndLeavesNoRule) {
  const std::string peer = ft::PeerName();
  // The client runs in the namespace RunInNetns sets up, the server in the named peer. The lambda
  // returns the failed step as text, or an empty string for success.
  auto r = zelk::testing::RunInNetns(
      ft::PathSetup(peer),
      [&](const zelk::testing::Runner&) -> std::string {
        tls::testing::TestPki pki;
        for (bool obfs : {false, true}) {
          auto sc = testing::TestServerConfig(pki, "the password");
          sc.faketcp = true;
          if (obfs) sc.obfs = XPlus("obfs key");
          // On Linux a socket stays in the network namespace where it was created, so a server
          // built inside the peer's can be used from this one afterwards.
          auto server = zelk::testing::InNamedNetns(
              peer, [&] { return std::make_unique<testing::TestServer>(sc, 1, ft::kPeerAddress); });
          if (!server || !server->Running()) return "the server did not start";
          const std::string port = std::to_string(server->ports[0]);
          if (ft::TtlRules(peer).find("--sport " + port) == std::string::npos)
            return "no server rule: " + ft::TtlRules(peer);
          auto cc = TestClientConfig(pki, server->ports[0], "the password");
          cc.server = std::string(ft::kPeerAddress) + ":" + port;
          cc.protocol = "faketcp";
          if (obfs) cc.obfs = XPlus("obfs key");
          std::string rules;
          RunTask([&]() -> netio::Task<void> {
            auto client = Client::New(cc);
            CO_ASSERT_TRUE(client.has_value());
            co_await EchoesTcpAndUdp(**client, *server);
            // Taken while the connection is up and judged after RunTask, because the coroutine
            // cannot return the lambda's message.
            rules = ft::TtlRules();
            // The port has to be looked up while the connection is established, since the segments
            // must be addressed to it. They go out between two echo rounds, and the second round
            // shows that the connection still carries.
            const uint16_t client_port = ClientPort(port);
            EXPECT_NE(client_port, 0) << "no connection listed";
            EXPECT_TRUE(SendHostileSegments(peer, server->ports[0], client_port));
            // A second UDP session on the connection too: its fragmented reply is not taken for
            // a late copy of the first session's.
            co_await EchoesTcpAndUdp(**client, *server);
            (void)(*client)->Close();
          });
          // A failed CO_ASSERT leaves the coroutine but not this lambda, so failures are checked
          // before rules is judged, which might still be empty.
          if (::testing::Test::HasFailure()) return "the echoes failed (see above)";
          if (rules.find(std::string("-d ") + ft::kPeerAddress + "/32 -p tcp -m ttl --ttl-eq 1 -m tcp --dport " + port +
                         " -j DROP") == std::string::npos)
            return "no client rule while connected: " + rules;
          // The client's Close posts its work to the strand, so the rule may go a little later;
          // polling allows for that.
          if (!ft::Eventually([] { return ft::TtlRules().empty(); }))
            return "the client's rule stayed: " + ft::TtlRules();
          if (server->Stats().udp_fragments == 0) return "no UDP fragments crossed";
          // There is no polling after this: the server's rule must be gone by the time its
          // destructor returns. The fragment count has to be read earlier, as it goes with the
          // server.
          server.reset();
          if (!ft::TtlRules(peer).empty()) return "the server's rule stayed: " + ft::TtlRules(peer);
        }
        return "";
      },
      ft::PathCleanup(peer));
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

}  // namespace
}  // namespace zelk::hysteria
