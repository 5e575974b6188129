// The VLESS outbound in the real core: curl's request from the mixed port and a DNS question
// over SOCKS5 UDP cross v2ray's VLESS inbound (over TLS) to a local origin and a dnsmasq.
#include <gtest/gtest.h>

#include <memory>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/tls/test_pki.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

constexpr const char* kVlessE2EUser = "3f8e2a71-5c4d-4b6e-9a1f-7d2c0b9e8a64";

TEST(VlessOutboundE2E, TcpAndUdpThroughV2rayVlessInbound) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  if (!HaveProgram("/usr/bin/v2ray")) GTEST_SKIP() << "v2ray is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/vless.test/10.9.8.6"});
  ASSERT_TRUE(dnsmasq.Running());
  OriginServer origin("through vless");

  tls::testing::TestPki pki;
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "v2ray");
  const int port = FreeLoopbackPort();
  std::string config = R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                       std::to_string(port) + R"(,"protocol":"vless","settings":{"clients":[{"id":")" +
                       kVlessE2EUser + R"("}],"decryption":"none"},"streamSettings":{"network":"tcp",)" +
                       R"("security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + cert +
                       R"(","keyFile":")" + key + R"("}]}}}],"outbounds":[{"protocol":"freedom"}]})";
  PeerProcess v2ray({"/usr/bin/v2ray", "-config", pki.Write("v2ray.json", config)});
  ASSERT_TRUE(v2ray.Started() && WaitTcpListening(port));

  CoreSession s;
  const int mixed = FreeLoopbackPort();
  s.WriteConfig(OneProxyConfig(mixed, "{name: vl, type: vless, server: 127.0.0.1, port: " + std::to_string(port) +
                                          ", uuid: " + kVlessE2EUser +
                                          ", udp: true, tls: true, servername: example.test, skip-cert-verify: true}"));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);

  CurlResult r = CurlThroughProxy(origin.URL(), mixed);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "through vless");
  EXPECT_EQ(DnsThroughSocks(mixed, dnsmasq.Port(), "vless.test"), "10.9.8.6");
}

}  // namespace
}  // namespace zelk::testing
