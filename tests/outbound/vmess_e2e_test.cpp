// The VMess outbound through the real core: curl's request from the mixed port and a DNS
// question over SOCKS5 UDP cross v2ray's VMess inbound to a local origin and a dnsmasq.
#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "kernel/transport/vmess/codec/test_support.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

TEST(VmessEndToEnd, CurlAndDnsThroughV2rayInbound) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  if (!HaveProgram(vmess::testing::kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/vmess-e2e.test/10.7.6.5"});
  ASSERT_TRUE(dnsmasq.Running());
  OriginServer origin("through vmess");
  for (int alter_id : {0, 2}) {
    SCOPED_TRACE("alterId " + std::to_string(alter_id));
    const int port = FreeLoopbackPort();
    vmess::testing::V2rayPeer server(R"({"log":{"loglevel":"none"},"inbounds":[)" +
                                         vmess::testing::V2rayVmessInbound(port, alter_id) +
                                         R"(],"outbounds":[{"protocol":"freedom"}]})",
                                     {port});
    ASSERT_TRUE(server.Ready());
    CoreSession s;
    const int mixed = FreeLoopbackPort();
    s.WriteConfig(OneProxyConfig(mixed, "{name: vm, type: vmess, server: 127.0.0.1, port: " + std::to_string(port) +
                                            ", uuid: " + vmess::testing::kUserID + ", alterId: " +
                                            std::to_string(alter_id) + ", cipher: auto, udp: true}"));
    ASSERT_EQ(s.InitAndSetup(), "");
    ASSERT_EQ(s.Result("startListener"), true);
    CurlResult r = CurlThroughProxy(origin.URL(), mixed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "through vmess");
    EXPECT_EQ(DnsThroughSocks(mixed, dnsmasq.Port(), "vmess-e2e.test"), "10.7.6.5");
  }
}

}  // namespace
}  // namespace zelk::testing
