// The Trojan outbound in the real core: curl's request and a DNS question over SOCKS5 UDP
// cross the mixed port, the Trojan entry and a real Trojan server (trojan-gfw over TLS, and
// v2ray's trojan inbound over WebSocket inside TLS) to local servers.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/trojan/test_peers.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

// Runs one proxy entry through a fresh core: the entry becomes the sole route of a one-proxy
// configuration on a free mixed port, and curl over TCP and then a DNS question over UDP use that
// same port. The Trojan server behind the entry and the dnsmasq on dnsPort must already be running
// and stay up until this returns. A failed ASSERT leaves only this function, so callers make it
// their last step.
void ExpectTrojanEntryCarries(const std::string& entry, int dnsPort) {
  OriginServer origin("through trojan");
  CoreSession s;
  const int mixed = FreeLoopbackPort();
  s.WriteConfig(OneProxyConfig(mixed, entry));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);
  CurlResult r = CurlThroughProxy(origin.URL(), mixed);
  EXPECT_EQ(r.status, 0) << entry;
  EXPECT_EQ(r.body, "through trojan") << entry;
  // Exactly one request shows that curl's fetch arrived once, without a repeat; the DNS question
  // below goes to dnsmasq and would not count here.
  EXPECT_EQ(origin.Requests(), 1) << entry;
  // The name and address must match the --address option each test gives dnsmasq. With no reply
  // the result is an empty optional, which compares unequal and fails the check.
  EXPECT_EQ(DnsThroughSocks(mixed, dnsPort, "trojan-e2e.test"), "10.20.30.40") << entry;
}

// Returns a bool because GTEST_SKIP leaves only the function it stands in, so each test has to
// skip in its own body.
bool TrojanEndToEndPeersPresent() { return HaveCurl() && dns::testing::HaveDnsmasq(); }

TEST(TrojanEndToEnd, TrojanGfwCarriesCurlAndDns) {
  if (!TrojanEndToEndPeersPresent()) GTEST_SKIP() << "curl or dnsmasq is not installed";
  if (!HaveProgram(outbound::trojantest::kTrojanGfw)) GTEST_SKIP() << "trojan (trojan-gfw) is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/trojan-e2e.test/10.20.30.40"});
  ASSERT_TRUE(dnsmasq.Running());
  outbound::trojantest::TrojanGfw gfw;
  ASSERT_TRUE(gfw.Ready());
  ExpectTrojanEntryCarries("{name: gfw, type: trojan, server: 127.0.0.1, port: " + std::to_string(gfw.Port()) +
                               ", password: " + outbound::trojantest::kPassword +
                               ", udp: true, sni: example.test, skip-cert-verify: true}",
                           dnsmasq.Port());
}

TEST(TrojanEndToEnd, V2rayWebsocketCarriesCurlAndDns) {
  if (!TrojanEndToEndPeersPresent()) GTEST_SKIP() << "curl or dnsmasq is not installed";
  if (!HaveProgram(ws::wstest::kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/trojan-e2e.test/10.20.30.40"});
  ASSERT_TRUE(dnsmasq.Running());
  outbound::trojantest::V2rayTrojan v2ray("ws");
  ASSERT_TRUE(v2ray.Ready());
  ExpectTrojanEntryCarries("{name: v2, type: trojan, server: 127.0.0.1, port: " + std::to_string(v2ray.Port()) +
                               ", password: " + outbound::trojantest::kPassword +
                               ", udp: true, network: ws, ws-opts: {path: /trojan-ws}, skip-cert-verify: true}",
                           dnsmasq.Port());
}

}  // namespace
}  // namespace zelk::testing
