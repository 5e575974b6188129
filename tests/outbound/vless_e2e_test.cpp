// The VLESS outbound in the real core: curl's request from the mixed port and a DNS question
// over SOCKS5 UDP cross v2ray's VLESS inbound (over TLS, WebSocket, and WebSocket in TLS) to a
// local origin and a dnsmasq.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/vless/test_support.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

namespace vt = outbound::vless::testsupport;

// One v2ray peer, one dnsmasq and one origin serve all three cases. Each case starts a core of its
// own, so only the entry's port and transport keys change from one to the next.
TEST(VlessOutboundE2E, TcpAndUdpThroughV2rayVlessInbound) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  if (!HaveProgram(vt::kV2rayPath)) GTEST_SKIP() << "v2ray is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/vless.test/10.9.8.6"});
  ASSERT_TRUE(dnsmasq.Running());
  OriginServer origin("through vless");

  tls::testing::TestPki pki;
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "v2ray");
  // The ports are chosen before v2ray starts because its JSON has to name them.
  const int tlsPort = FreeLoopbackPort(), wsPort = FreeLoopbackPort(), wsTlsPort = FreeLoopbackPort();
  // A bare JSON member list without outer braces, so it can stand alone inside "{...}" or be
  // joined by a comma to the TLS members.
  const std::string ws = R"("network":"ws","wsSettings":{"path":"/vl-e2e"})";
  vt::V2rayPeer v2ray(pki,
                      R"({"log":{"loglevel":"none"},"inbounds":[)" +
                          vt::V2rayVlessInbound(tlsPort, R"({"network":"tcp",)" + vt::V2rayTLS(cert, key) + "}") + "," +
                          vt::V2rayVlessInbound(wsPort, "{" + ws + "}") + "," +
                          vt::V2rayVlessInbound(wsTlsPort, "{" + ws + "," + vt::V2rayTLS(cert, key) + "}") +
                          R"(],"outbounds":[{"protocol":"freedom"}]})",
                      {tlsPort, wsPort, wsTlsPort});
  ASSERT_TRUE(v2ray.Ready());

  // The leaf comes from this test's own PKI and the entry names no CA for it, hence
  // skip-cert-verify.
  const std::string tls = ", tls: true, servername: example.test, skip-cert-verify: true";
  // The path must equal the one in the inbound's wsSettings, or the WebSocket upgrade is refused.
  const std::string wsKeys = ", network: ws, ws-opts: {path: /vl-e2e}";
  const struct {
    const char* name;
    int port;
    std::string keys;
  } cases[] = {{"tls", tlsPort, tls}, {"websocket", wsPort, wsKeys}, {"websocket in tls", wsTlsPort, tls + wsKeys}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreSession s;
    const int mixed = FreeLoopbackPort();
    s.WriteConfig(OneProxyConfig(mixed, "{name: vl, type: vless, server: 127.0.0.1, port: " + std::to_string(c.port) +
                                            ", uuid: " + vt::kUserID + ", udp: true" + c.keys + "}"));
    ASSERT_EQ(s.InitAndSetup(), "");
    ASSERT_EQ(s.Result("startListener"), true);
    // The origin outlives the loop and its count keeps growing, so each case compares against its
    // own starting value: the second case, for example, expects to go from 1 to 2.
    const int before = origin.Requests();
    CurlResult r = CurlThroughProxy(origin.URL(), mixed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "through vless");
    EXPECT_EQ(origin.Requests(), before + 1);
    EXPECT_EQ(DnsThroughSocks(mixed, dnsmasq.Port(), "vless.test"), "10.9.8.6");
  }
}

}  // namespace
}  // namespace zelk::testing
