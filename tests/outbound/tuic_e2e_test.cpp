// The TUIC outbound in the real core: curl's request and a DNS question over SOCKS5 UDP cross
// the mixed port, the "tuic" entry (version 5 or 4, UDP relayed natively in QUIC datagrams or
// on QUIC streams) and our TUIC server, which runs on a thread of this test and reaches the local
// origin and dnsmasq for real. Its failure rows are in the failure table.
#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"
#include "tests/outbound/tuic_test_server.h"

namespace zelk::testing {
namespace {

using tuic_e2e::kPassword;
using tuic_e2e::kToken;
using tuic_e2e::kUuid;

bool PeersPresent() { return HaveCurl() && dns::testing::HaveDnsmasq(); }

TEST(TuicOutboundE2E, CarriesTcpAndUdpInBothRelayModes) {
  if (!PeersPresent()) GTEST_SKIP() << "curl or dnsmasq is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/tuic-e2e.test/10.9.8.7"});
  ASSERT_TRUE(dnsmasq.Running());
  OriginServer origin("through tuic");
  const std::string v5 = std::string(", password: ") + kPassword, v4 = std::string(", token: ") + kToken;
  for (const std::string& keys : {v5 + ", udp-relay-mode: native", v5 + ", udp-relay-mode: quic",
                                  v4 + ", udp-relay-mode: native", v4 + ", udp-relay-mode: quic, fast-open: true"}) {
    SCOPED_TRACE(keys);
    TuicServer server;
    ASSERT_NE(server.port, 0);
    CoreSession s;
    const int mixed = FreeLoopbackPort();
    s.WriteConfig(OneProxyConfig(mixed, server.Entry(keys)));
    ASSERT_EQ(s.InitAndSetup(), "");
    ASSERT_EQ(s.Result("startListener"), true);
    for (int i = 0; i < 2; ++i) {
      CurlResult r = CurlThroughProxy(origin.URL(), mixed);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.body, "through tuic");
    }
    EXPECT_EQ(DnsThroughSocks(mixed, dnsmasq.Port(), "tuic-e2e.test"), "10.9.8.7");
    EXPECT_EQ(server.relays.load(), 2);
    EXPECT_GE(server.packets.load(), 1);
  }
}

}  // namespace
}  // namespace zelk::testing
