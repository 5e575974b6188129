// The Trojan outbound against real servers: trojan-gfw, and v2ray's trojan inbound over TLS
// and over WebSocket inside TLS; a TCP echo and a UDP echo through each.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/trojan/test_peers.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::outbound::trojantest {
namespace {

// The adapter is taken by value so that the coroutine holds its own reference while it is
// suspended.
netio::Task<void> ExpectTcpEcho(std::shared_ptr<Trojan> t) {
  auto target = co_await StartEchoTarget();
  auto conn = co_await t->DialContext(Context::Background(), MetadataTo(target->LocalAddr(), api::NetWork::TCP));
  CO_ASSERT_TRUE(conn);
  std::string msg(100000, 'q');
  // The payload is larger than one TLS record can hold (16384 bytes), so 100000 bytes need at
  // least seven. The repeating alphabet makes lost or reordered pieces visible, which a run of one
  // letter would hide.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>('a' + i % 26);
  CO_ASSERT_TRUE(co_await (*conn)->Write(std::as_bytes(std::span(msg))));
  std::string back(msg.size(), '\0');
  CO_ASSERT_TRUE(co_await netio::ReadFull(**conn, std::as_writable_bytes(std::span(back))));
  EXPECT_EQ(back, msg);
  // With a single outbound and no group around it, the chain is just the adapter's own name.
  EXPECT_EQ((*conn)->Chains().String(), t->Name());
  (void)(*conn)->Close();
  (void)target->Close();
}

netio::Task<void> ExpectUdpEcho(std::shared_ptr<Trojan> t) {
  auto target = co_await StartUdpEchoTarget();
  auto pc = co_await t->ListenPacketContext(Context::Background(), MetadataTo(target->LocalAddr(), api::NetWork::UDP));
  CO_ASSERT_TRUE(pc);
  std::vector<std::byte> dgram(1200, std::byte{0x3C});
  CO_ASSERT_TRUE(co_await (*pc)->WriteTo(dgram, target->LocalAddr()));
  // The buffer is larger than the 1200-byte datagram, so a reply that came back too long would
  // show in the size check instead of being cut to fit.
  std::vector<std::byte> buf(4096);
  auto in = co_await (*pc)->ReadFrom(buf);
  CO_ASSERT_TRUE(in);
  EXPECT_EQ(in->n, dgram.size());
  // The sender must be the echo target, not the proxy: the address has to survive the trip through
  // the tunnel.
  EXPECT_EQ(in->from.String(), target->LocalAddr().String());
  (void)(*pc)->Close();
  (void)target->Close();
}

TEST(TrojanOutboundPeer, TrojanGfwCarriesTcpAndUdp) {
  if (!zelk::testing::HaveProgram(kTrojanGfw)) GTEST_SKIP() << "trojan (trojan-gfw) is not installed";
  TrojanGfw server;
  ASSERT_TRUE(server.Ready());
  auto t = TrojanFromYaml("{name: gfw, type: trojan, server: 127.0.0.1, port: " + std::to_string(server.Port()) +
                          ", password: " + kPassword + ", udp: true, sni: example.test}");
  ASSERT_TRUE(t) << t.error().Message();
  // TCP and UDP run one after the other on the same adapter, so the second also shows that the
  // first left it usable.
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    co_await ExpectTcpEcho(*t);
    co_await ExpectUdpEcho(*t);
  });
}

TEST(TrojanOutboundPeer, V2rayTrojanOverTlsAndWebsocket) {
  if (!zelk::testing::HaveProgram(ws::wstest::kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  struct Case {
    const char* network;
    const char* extra;
  };
  // The extra text is placed just before the closing brace of the YAML map and therefore starts
  // with a comma. Its path must equal the one V2rayTrojan puts into the server's WebSocket
  // settings.
  const Case cases[] = {
      {"tcp", ""},
      {"ws", ", network: ws, ws-opts: {path: /trojan-ws, headers: {host: example.test}}"},
  };
  for (const auto& c : cases) {
    // Each row starts a server of its own, which lives until the end of that round and so outlasts
    // the task that uses it.
    V2rayTrojan server(c.network);
    ASSERT_TRUE(server.Ready()) << c.network;
    auto t = TrojanFromYaml("{name: v2, server: 127.0.0.1, port: " + std::to_string(server.Port()) +
                            ", password: " + kPassword + ", udp: true" + c.extra + "}");
    ASSERT_TRUE(t) << t.error().Message();
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      co_await ExpectTcpEcho(*t);
      co_await ExpectUdpEcho(*t);
    });
  }
}

}  // namespace
}  // namespace zelk::outbound::trojantest
