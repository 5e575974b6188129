// The harness itself, through the direct outbound: curl's request and a DNS question over SOCKS5
// UDP both cross the core's mixed port.
#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

TEST(OutboundHarness, DirectEntryCarriesTcpAndUdp) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/harness.test/10.9.8.7"});
  ASSERT_TRUE(dnsmasq.Running());
  OriginServer origin("through the mixed port");

  CoreSession s;
  const int mixed = FreeLoopbackPort();
  s.WriteConfig(OneProxyConfig(mixed, "{name: plain, type: direct}"));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);

  CurlResult r = CurlThroughProxy(origin.URL(), mixed);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "through the mixed port");
  EXPECT_EQ(DnsThroughSocks(mixed, dnsmasq.Port(), "harness.test"), "10.9.8.7");
  EXPECT_EQ(DnsThroughSocks(mixed, dnsmasq.Port(), "harness.test", 800), "10.9.8.7") << "second association";
}

}  // namespace
}  // namespace zelk::testing
