// The SOCKS5 and HTTP outbounds inside the real core: curl's request from the mixed port
// through Dante (with and without a password) and through tinyproxy to a local origin, and a
// DNS question over UDP through Dante's UDP relay to a dnsmasq.
#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/proxy_peers.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

// Dante without authentication, and asking for a system user's name and password.
TEST(SocksHttpE2E, Socks5ThroughDanteTcpAndUdp) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!HaveProgram(kDanted)) GTEST_SKIP() << "danted (dante-server) is not installed";
  if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/socks.e2e.test/10.20.30.40"});
  ASSERT_TRUE(dnsmasq.Running());
  OriginServer origin("through dante");
  SystemUser user("zelkse" + std::to_string(::getpid()), "e2e-s3cret");
  for (bool password : {false, true}) {
    SCOPED_TRACE(password ? "with a password" : "without authentication");
    if (password && !user.Valid()) GTEST_SKIP() << "cannot create a system user for Dante's password check";
    DanteServer dante(password);
    ASSERT_TRUE(dante.Ready());
    CoreSession s;
    const int mixed = FreeLoopbackPort();
    const std::string credentials = password ? ", username: " + user.Name() + ", password: " + user.Password() : "";
    s.WriteConfig(OneProxyConfig(mixed, "{name: dante, type: socks5, server: 127.0.0.1, port: " +
                                            std::to_string(dante.Port()) + ", udp: true" + credentials + "}"));
    ASSERT_EQ(s.InitAndSetup(), "");
    ASSERT_EQ(s.Result("startListener"), true);

    CurlResult r = CurlThroughProxy(origin.URL(), mixed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "through dante");
    EXPECT_EQ(DnsThroughSocks(mixed, dnsmasq.Port(), "socks.e2e.test"), "10.20.30.40");
  }
}

TEST(SocksHttpE2E, HttpThroughTinyproxyWithBasicAuth) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!HaveProgram(kTinyproxy)) GTEST_SKIP() << "tinyproxy is not installed";
  TinyproxyServer proxy("e2euser", "e2epass");
  ASSERT_TRUE(proxy.Ready());
  OriginServer origin("through tinyproxy");

  CoreSession s;
  const int mixed = FreeLoopbackPort();
  s.WriteConfig(OneProxyConfig(mixed, "{name: tp, type: http, server: 127.0.0.1, port: " +
                                          std::to_string(proxy.Port()) + ", username: e2euser, password: e2epass}"));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);

  CurlResult r = CurlThroughProxy(origin.URL(), mixed);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "through tinyproxy");
  EXPECT_EQ(origin.Requests(), 1);
}

}  // namespace
}  // namespace zelk::testing
