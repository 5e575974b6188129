// The core's vless inbound over XHTTP serving the VLESS outbound of a second core: curl's
// requests and a DNS question over SOCKS5 UDP enter the client core's mixed port, cross XHTTP
// between the two processes (each mode, in clear and under TLS) and leave the server core
// DIRECT to the local origin and dnsmasq. A prober on another path gets the 404 of a web server.
#include <gtest/gtest.h>

#include "kernel/common/testing/command_output.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

constexpr const char* kXHTTPCoreUUID = "3b2f1c4d-8e7a-4f6b-9c5d-2a1e0f9b8c7d";

// The serving core: its only proxying is the vless inbound on `port`, going DIRECT.
std::string XHTTPServerCore(int port, const std::string& options) {
  return MixedPortConfig(FreeLoopbackPort(),
                         "listeners:\n  - {name: xin, type: vless, listen: 127.0.0.1, port: " + std::to_string(port) +
                             ", users: [{username: u, uuid: " + kXHTTPCoreUUID + "}]" + options +
                             "}\nrules:\n  - MATCH,DIRECT\n");
}

std::string XHTTPClientEntry(int port, const std::string& options) {
  return "{name: xo, type: vless, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + kXHTTPCoreUUID +
         ", udp: true, network: xhttp" + options + "}";
}

struct XHTTPCase {
  const char* name;
  std::string server;  // the listener's options after its users
  std::string client;  // the outbound's
};

TEST(VlessXHTTPInboundE2E, ServesTheOutboundOfAnotherCore) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/xhttp.test/10.9.8.7"});
  ASSERT_TRUE(dnsmasq.Running());
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  const std::string tls = ", certificate: " + YamlQuoted(pair->CertPEM) + ", private-key: " + YamlQuoted(pair->KeyPEM);
  const std::string clientTLS = ", tls: true, skip-cert-verify: true, servername: xhttp.test";
  const XHTTPCase cases[] = {
      {"stream-one h2c", ", allow-insecure: true, xhttp-config: {path: /x}",
       ", xhttp-opts: {path: /x, mode: stream-one}"},
      {"packet-up http/1.1", ", allow-insecure: true, xhttp-config: {path: /x, mode: packet-up}",
       ", alpn: [http/1.1], xhttp-opts: {path: /x, mode: packet-up}"},
      {"stream-up h2 tls", tls + ", xhttp-config: {path: /x, host: xhttp.test}",
       clientTLS + ", xhttp-opts: {path: /x, host: xhttp.test, mode: stream-up}"},
      {"packet-up h2 tls", tls + ", xhttp-config: {path: /x, mode: packet-up}",
       clientTLS + ", xhttp-opts: {path: /x, mode: packet-up}"},
  };
  for (const XHTTPCase& c : cases) {
    SCOPED_TRACE(c.name);
    OriginServer origin(std::string("over xhttp: ") + c.name);
    const int inbound = FreeLoopbackPort();
    CoreSession server;
    ASSERT_TRUE(StartedWithConfig(server, XHTTPServerCore(inbound, c.server)));
    ASSERT_TRUE(WaitTcpListening(inbound));
    CoreSession client;
    const int mixed = FreeLoopbackPort();
    ASSERT_TRUE(StartedWithConfig(client, OneProxyConfig(mixed, XHTTPClientEntry(inbound, c.client))));
    for (int i = 0; i < 2; ++i) {
      CurlResult r = CurlThroughProxy(origin.URL(), mixed);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.body, std::string("over xhttp: ") + c.name);
    }
    EXPECT_EQ(origin.Requests(), 2);
    EXPECT_EQ(DnsThroughSocks(mixed, dnsmasq.Port(), "xhttp.test"), "10.9.8.7");
  }
}

TEST(VlessXHTTPInboundE2E, AProberOnAnotherPathSeesNotFound) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  const int inbound = FreeLoopbackPort();
  CoreSession server;
  ASSERT_TRUE(StartedWithConfig(server, XHTTPServerCore(inbound, ", allow-insecure: true, xhttp-config: {path: /x}")));
  ASSERT_TRUE(WaitTcpListening(inbound));
  const std::string base =
      "curl -s -o /dev/null -w '%{http_code}' --max-time 10 http://127.0.0.1:" + std::to_string(inbound);
  EXPECT_EQ(CommandOutput(base + "/"), "404");
  EXPECT_EQ(CommandOutput(base + "/index.html"), "404");
  EXPECT_EQ(
      CommandOutput("curl -s -o /dev/null -w '%{http_code}' --max-time 10 --http2-prior-knowledge http://127.0.0.1:" +
                    std::to_string(inbound) + "/admin"),
      "404");
}

}  // namespace
}  // namespace zelk::testing
