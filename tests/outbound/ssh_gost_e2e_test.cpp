// The SSH and gost-relay outbounds through the real core: curl's request from the mixed port
// through OpenSSH's sshd (a key from the core's home directory, the host key pinned), and
// through our gost relay server in TLS with smux, with a DNS question over its UDP relay.
#include <gtest/gtest.h>

#include <sstream>

#include "kernel/adapter/outbound/ssh/test_sshd.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "kernel/transport/gost/server.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

std::string FirstLine(std::string text) {
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text;
}

TEST(SshGostE2E, CurlThroughSshd) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  outbound::ssh::sshtest::Sshd sshd;
  if (!sshd.Ready()) GTEST_SKIP() << "sshd is not installed or did not start";
  OriginServer origin("through sshd");

  CoreSession s;
  s.WriteFile("id_test", sshd.ClientKeyPEM());
  const int mixed = FreeLoopbackPort();
  s.WriteConfig(OneProxyConfig(mixed, "{name: s, type: ssh, server: 127.0.0.1, port: " + std::to_string(sshd.Port()) +
                                          ", username: root, private-key: id_test, host-key: ['" +
                                          FirstLine(sshd.HostKeyLine()) + "']}"));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);
  for (int i = 0; i < 2; ++i) {  // the second request reuses the client connection
    CurlResult r = CurlThroughProxy(origin.URL(), mixed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "through sshd");
  }
  EXPECT_EQ(origin.Requests(), 2);
}

TEST(SshGostE2E, CurlAndDnsThroughGostRelay) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/relay.test/10.9.8.6"});
  ASSERT_TRUE(dnsmasq.Running());
  OriginServer origin("through the gost relay");
  tls::testing::TestPki pki;
  auto tlsCfg = std::make_shared<tls::ServerConfig>();
  tlsCfg->certificate = pki.Certificate(pki.Leaf("P-256"));
  gost::RelayServer relay({.Username = "u", .Password = "p", .TLS = tlsCfg, .Mux = true});
  ASSERT_NE(relay.Port(), 0);

  CoreSession s;
  const int mixed = FreeLoopbackPort();
  s.WriteConfig(
      OneProxyConfig(mixed, "{name: g, type: gost-relay, server: 127.0.0.1, port: " + std::to_string(relay.Port()) +
                                ", tls: true, mux: true, skip-cert-verify: true, udp: true,"
                                " username: u, password: p}"));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);
  CurlResult r = CurlThroughProxy(origin.URL(), mixed);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "through the gost relay");
  EXPECT_EQ(DnsThroughSocks(mixed, dnsmasq.Port(), "relay.test"), "10.9.8.6");
  EXPECT_GE(relay.Stats().udpAssociations.load(), 1);
}

}  // namespace
}  // namespace zelk::testing
