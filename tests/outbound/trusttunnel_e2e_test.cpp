// TrustTunnel through two real cores, as users run them: one core serves a typed "trusttunnel"
// listener under the test PKI's certificate and sends what it gets DIRECT; the other dials it
// with a "trusttunnel" proxy entry. curl's request and a DNS question over SOCKS5 UDP cross
// both cores, over HTTP/2 inside TLS and over HTTP/3; the wrong password gets nothing through.
#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

// The parameter: HTTP/3 (the listener's network takes UDP too, the proxy sets quic).
class TrustTunnelE2E : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
    if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
    // Inline PEM: the core reads key files only below its home directory.
    auto pair = ca::NewRandomTLSKeyPair("p256");
    ASSERT_TRUE(pair);
    port_ = FreeLoopbackPort();
    server_config_ = MixedPortConfig(FreeLoopbackPort(), "listeners:\n  - name: tt-in\n    type: trusttunnel\n"
                                                         "    listen: 127.0.0.1\n    port: " + std::to_string(port_) +
                                                         "\n    users: [{username: alice, password: 'tt pw'}]\n" +
                                                         (GetParam() ? "    network: [tcp, udp]\n" : "") +
                                                         "    certificate: |\n" + Indent(pair->CertPEM) +
                                                         "    private-key: |\n" + Indent(pair->KeyPEM));
  }
  std::string Entry(const std::string& password) const {
    return "{name: out, type: trusttunnel, server: 127.0.0.1, port: " + std::to_string(port_) +
           ", username: alice, password: '" + password + "', sni: example.test, skip-cert-verify: true, udp: true" +
           (GetParam() ? ", quic: true}" : "}");
  }

  static std::string Indent(const std::string& pem) {
    std::string out;
    for (size_t at = 0; at < pem.size();) {
      const size_t nl = pem.find('\n', at);
      const size_t end = nl == std::string::npos ? pem.size() : nl + 1;
      out += "      " + pem.substr(at, end - at);
      at = end;
    }
    return out;
  }
  int port_ = 0;
  std::string server_config_;
};

TEST_P(TrustTunnelE2E, CurlAndDnsCrossBothCores) {
  dns::testing::Dnsmasq dnsmasq({"--address=/tt.test/10.8.8.8"});
  ASSERT_TRUE(dnsmasq.Running());
  OriginServer origin("through trusttunnel");
  CoreSession server;
  ASSERT_TRUE(StartedWithConfig(server, server_config_));
  CoreSession client;
  const int mixed = FreeLoopbackPort();
  ASSERT_TRUE(StartedWithConfig(client, OneProxyConfig(mixed, Entry("tt pw"))));
  for (int i = 0; i < 3; ++i) {
    CurlResult r = CurlThroughProxy(origin.URL(), mixed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "through trusttunnel");
  }
  EXPECT_EQ(DnsThroughSocks(mixed, dnsmasq.Port(), "tt.test"), "10.8.8.8");
}

TEST_P(TrustTunnelE2E, TheWrongPasswordCarriesNothing) {
  OriginServer origin("must not arrive");
  CoreSession server;
  ASSERT_TRUE(StartedWithConfig(server, server_config_));
  CoreSession client;
  const int mixed = FreeLoopbackPort();
  ASSERT_TRUE(StartedWithConfig(client, OneProxyConfig(mixed, Entry("not it"))));
  EXPECT_NE(CurlThroughProxy(origin.URL(), mixed).body, "must not arrive");
  EXPECT_EQ(origin.Requests(), 0);
}

INSTANTIATE_TEST_SUITE_P(Http, TrustTunnelE2E, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HTTP3" : "HTTP2"; });

}  // namespace
}  // namespace zelk::testing
