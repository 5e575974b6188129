// The typed TrustTunnel inbound with our TrustTunnel outbound as its client: HTTP/2 CONNECT
// streams reach the origin, UDP datagrams the echo server, a wrong password gets nothing
// through; the settings the server refuses.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kernel/adapter/outbound/trusttunnel/trusttunnel.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/listener/trusttunnel/trusttunnel.h"
#include "kernel/listener/typed/outbound_fetch.h"

namespace zelk::listener::typed {
namespace {

class TrustTunnelInboundTest : public TypedInboundTest {
 protected:
  // Applies one entry on a free port and returns that port. The user alice is listed twice, with
  // old and then right-pass, so the tests run against a duplicate name. The text in keys goes in
  // as raw YAML between the users and the certificate: it needs the four-space indent and a
  // newline at its end.
  int Listen(const std::string& keys = {}) {
    auto pair = ca::NewRandomTLSKeyPair("p256");
    EXPECT_TRUE(pair);
    const int port = zelk::testing::FreeLoopbackPort();
    Apply(
        fmt::format("listeners:\n  - name: tt\n    type: trusttunnel\n    listen: 127.0.0.1\n    port: {}\n"
                    "    users: [{{username: alice, password: old}}, {{username: alice, password: right-pass}}]\n{}"
                    "    certificate: |\n{}    private-key: |\n{}",
                    port, keys, Indented(pair->CertPEM, 6), Indented(pair->KeyPEM, 6)));
    EXPECT_FALSE(AddressOf("tt").empty());
    return port;
  }
  // The certificate is generated anew by each Listen call, so the client has to skip its
  // verification. With quic set the client speaks HTTP/3 over UDP, which the inbound serves if its
  // network list has udp.
  std::shared_ptr<outbound::TrustTunnel> Outbound(int port, const std::string& password, bool quic = false) {
    return OutboundOf<outbound::TrustTunnelOption>(
        fmt::format("{{name: o, type: trusttunnel, server: 127.0.0.1, port: {}, username: alice, password: {}, "
                    "skip-cert-verify: true, sni: inbound.test, udp: true, quic: {}}}",
                    port, password, quic),
        &outbound::NewTrustTunnel);
  }
  template <class T>
  T Run(netio::Task<T> task) {
    return RunOn(rig_, std::move(task));
  }
};

TEST_F(TrustTunnelInboundTest, StreamsReachTheOriginAndTheLaterPasswordCounts) {
  const int port = Listen();
  auto proxy = Outbound(port, "right-pass");
  ASSERT_TRUE(proxy);
  // Both fetches use one proxy object, so the second shows that it still works after a finished
  // stream.
  for (const char* path : {"/one", "/two"}) {
    EXPECT_EQ(Run(FetchThrough(proxy, origin_.Port(), path)), std::string("origin:") + path);
  }
  auto old = Outbound(port, "old");
  ASSERT_TRUE(old);
  EXPECT_NE(Run(FetchThrough(old, origin_.Port(), "/old")), "origin:/old");
  (void)proxy->Close();
}

TEST_F(TrustTunnelInboundTest, UdpReachesTheEchoServer) {
  UDPEcho echo(rig_.Executor());
  const int port = Listen();
  auto proxy = Outbound(port, "right-pass");
  ASSERT_TRUE(proxy);
  auto reply = Run(EchoThrough(proxy, echo.Port(), {"first", "second"}));
  const std::string from = fmt::format("127.0.0.1:{}", echo.Port());
  EXPECT_EQ(reply, "first@" + from + " second@" + from + " ");
}

// The inbound dropped by a new configuration ends its HTTP/3 flows at once: its QUIC
// connections are closed before their socket, so a client does not wait out its idle time.
TEST_F(TrustTunnelInboundTest, DroppingTheInboundEndsItsHTTP3FlowsAtOnce) {
  UDPEcho echo(rig_.Executor());
  // Without this key the inbound would serve TCP alone and the QUIC client below could not
  // connect.
  const int port = Listen("    network: [udp]\n");
  auto proxy = Outbound(port, "right-pass", true);
  ASSERT_TRUE(proxy);
  auto m = std::make_shared<api::Metadata>();
  m->NetWork = api::NetWork::UDP;
  m->DstIP = netio::ParseIP("127.0.0.1");
  m->DstPort = static_cast<uint16_t>(echo.Port());
  // The proxy and the metadata are parameters, not captures: parameters are kept in the
  // coroutine's frame, while captures belong to the lambda object and end with it.
  auto pc =
      Run([](std::shared_ptr<outbound::TrustTunnel> proxy, api::MetadataPtr m) -> netio::Task<api::PacketConnPtr> {
        auto pc = co_await proxy->ListenPacketContext(Context::Background(), m);
        if (!pc) co_return nullptr;
        const std::string text = "up";
        const auto to = netio::Addr::FromIP("udp", *m->DstIP, m->DstPort);
        std::array<std::byte, 64> b;
        // A full round trip shows that the flow is up before the inbound is dropped; a flow that
        // never opened would otherwise look like one that ended.
        if (!co_await (*pc)->WriteTo(std::as_bytes(std::span(text)), to) || !co_await (*pc)->ReadFrom(b))
          co_return nullptr;
        co_return *pc;
      }(proxy, m));
  ASSERT_TRUE(pc) << "no UDP exchange through the inbound";
  Apply("listeners: []\n");
  const auto dropped = std::chrono::steady_clock::now();
  const bool ended = Run([](api::PacketConnPtr pc) -> netio::Task<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer bound(co_await boost::asio::this_coro::executor, std::chrono::seconds(20));
    std::array<std::byte, 64> b;
    // The read races the 20 s timer. Index 0 means that the read finished first, and a missing
    // value that it finished with an error; a datagram arriving instead would give index 0 with a
    // value and count as still open.
    auto first = co_await (pc->ReadFrom(b) || bound.async_wait(boost::asio::use_awaitable));
    co_return first.index() == 0 && !std::get<0>(first).has_value();
  }(pc));
  EXPECT_TRUE(ended) << "the flow was still open 20 s after the inbound went";
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, std::chrono::seconds(20));
  (void)pc->Close();
  (void)proxy->Close();
}

// The first entry has both keys with empty text, which counts as no certificate at all. The second
// has text that is no certificate, and just the start of that message is compared.
TEST_F(TrustTunnelInboundTest, RefusedSettings) {
  EXPECT_EQ(ListenError("  - {name: x, type: trusttunnel, listen: 127.0.0.1, certificate: '', private-key: ''}", "x"),
            "disallow using TrustTunnel without certificates config");
  EXPECT_TRUE(
      ListenError("  - {name: x, type: trusttunnel, listen: 127.0.0.1, certificate: nope, private-key: nope}", "x")
          .starts_with("parse certificate failed"));
}

// Upper case is accepted and tcp4 counts as TCP. An unknown word such as quic picks no carrier and
// is not reported here.
TEST(TrustTunnelNetworks, EntriesPickTheCarriers) {
  struct Case {
    std::vector<std::string> network;
    bool tcp, udp;
  } cases[] = {
      {{}, true, false},        {{"UDP"}, false, true},       {{"tcp4"}, true, false},
      {{"quic"}, false, false}, {{"tcp", "udp"}, true, true},
  };
  for (const auto& c : cases) {
    auto n = trusttunnel::NetworksOf(c.network);
    EXPECT_EQ(n.tcp, c.tcp);
    EXPECT_EQ(n.udp, c.udp);
  }
}

}  // namespace
}  // namespace zelk::listener::typed
