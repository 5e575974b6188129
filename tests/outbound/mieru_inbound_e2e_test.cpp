// The core's mieru inbound serving the mieru outbound of a second core over TCP: curl's requests
// (CONNECT) and a DNS question over SOCKS5 UDP (UDP ASSOCIATE inside a session) enter the client
// core's mixed port and leave the server core DIRECT to the local origin and dnsmasq. No mieru
// server or client of another implementation is packaged for Debian.
#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

TEST(MieruInboundE2E, ServesTheOutboundOfAnotherCore) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/mieru.test/10.7.7.7"});
  ASSERT_TRUE(dnsmasq.Running());
  OriginServer origin("across two cores over mieru");
  const int a = FreeLoopbackPort(), b = FreeLoopbackPort();
  CoreSession server;
  ASSERT_TRUE(StartedWithConfig(
      server,
      MixedPortConfig(FreeLoopbackPort(), "listeners:\n  - {name: min, type: mieru, listen: 127.0.0.1, port: '" +
                                              std::to_string(a) + "," + std::to_string(b) +
                                              "', transport: TCP, users: {alice: 'pass word', bob: other}}\n"
                                              "rules:\n  - MATCH,DIRECT\n")));
  ASSERT_TRUE(WaitTcpListening(a));
  ASSERT_TRUE(WaitTcpListening(b));
  for (int port : {a, b}) {
    SCOPED_TRACE(port);
    CoreSession client;
    const int mixed = FreeLoopbackPort();
    ASSERT_TRUE(StartedWithConfig(
        client, OneProxyConfig(mixed, "{name: mr, type: mieru, server: 127.0.0.1, port: " + std::to_string(port) +
                                          ", transport: TCP, udp: true, username: alice, "
                                          "password: 'pass word'}")));
    for (int i = 0; i < 2; ++i) {
      CurlResult r = CurlThroughProxy(origin.URL(), mixed);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.body, "across two cores over mieru");
    }
    EXPECT_EQ(DnsThroughSocks(mixed, dnsmasq.Port(), "mieru.test"), "10.7.7.7");
  }
  EXPECT_EQ(origin.Requests(), 4);

  // Another password reaches nothing.
  CoreSession wrong;
  const int mixed = FreeLoopbackPort();
  ASSERT_TRUE(StartedWithConfig(
      wrong, OneProxyConfig(mixed, "{name: mr, type: mieru, server: 127.0.0.1, port: " + std::to_string(a) +
                                       ", transport: TCP, username: alice, password: guess}")));
  CurlResult r = CurlThroughProxy(origin.URL(), mixed);
  EXPECT_NE(r.body, "across two cores over mieru");
  EXPECT_EQ(origin.Requests(), 4);
}

}  // namespace
}  // namespace zelk::testing
