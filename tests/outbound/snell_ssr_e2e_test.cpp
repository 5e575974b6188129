// Snell and ShadowsocksR entries through the real core: curl's request and a DNS question over
// SOCKS5 UDP cross the mixed port, the core's outbound and our own server of the protocol
// (Debian ships neither), which runs on a thread of this test and reaches the local origin and
// dnsmasq for real.
#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "tests/core/core_session.h"
#include "tests/outbound/snell_test_server.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

void SnellSSRThroughCore(const std::string& entry, int dnsPort, const std::string& body, int originPort) {
  CoreSession s;
  const int mixed = FreeLoopbackPort();
  s.WriteConfig(OneProxyConfig(mixed, entry));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);
  std::string url = "http://127.0.0.1:" + std::to_string(originPort) + "/";
  for (int i = 0; i < 2; ++i) {
    CurlResult r = CurlThroughProxy(url, mixed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, body);
  }
  EXPECT_EQ(DnsThroughSocks(mixed, dnsPort, "snellssr.test"), "10.7.7.7");
}

TEST(SnellSSROutboundE2E, SnellCarriesTcpAndUdp) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/snellssr.test/10.7.7.7"});
  ASSERT_TRUE(dnsmasq.Running());
  OriginServer origin("through snell");
  OwnServerThread t;
  SnellTestServer server{.psk = "e2e-psk", .version = 4};
  int port = t.On([&] { return server.Start(t.io.get_executor()); });
  SnellSSRThroughCore("{name: sn, type: snell, server: 127.0.0.1, port: " + std::to_string(port) +
                          ", psk: e2e-psk, version: 4, reuse: true, udp: true}",
                      dnsmasq.Port(), "through snell", origin.port());
  t.On([&] { return server.listener->Close().has_value(); });
  EXPECT_GE(server.accepted, 2);  // the streams and the UDP session
}

TEST(SnellSSROutboundE2E, ShadowsocksRCarriesTcpAndUdp) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/snellssr.test/10.7.7.7"});
  ASSERT_TRUE(dnsmasq.Running());
  OriginServer origin("through ssr");
  OwnServerThread t;
  outbound::ssrtest::SSRTestServer server{
      .cipher = "aes-256-cfb", .password = "e2e-pw", .obfs = "tls1.2_ticket_auth", .protocol = "auth_aes128_sha1"};
  int port = t.On([&] { return int(server.Start(t.io.get_executor()).port); });
  SnellSSRThroughCore("{name: sr, type: ssr, server: 127.0.0.1, port: " + std::to_string(port) +
                          ", password: e2e-pw, cipher: aes-256-cfb, obfs: tls1.2_ticket_auth, "
                          "protocol: auth_aes128_sha1, udp: true}",
                      dnsmasq.Port(), "through ssr", origin.port());
  t.On([&] {
    server.Stop();
    return true;
  });
  EXPECT_EQ(server.accepted, 2);
  EXPECT_GE(server.datagrams, 1);
}

}  // namespace
}  // namespace zelk::testing
