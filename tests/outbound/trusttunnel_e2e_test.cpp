// TrustTunnel through two real cores, as users run them: one core serves a typed "trusttunnel"
// listener under the test PKI's certificate and sends what it gets DIRECT; the other dials it
// with a "trusttunnel" proxy entry. curl's request and a DNS question over SOCKS5 UDP cross
// both cores, over HTTP/2 inside TLS and over HTTP/3; the wrong password gets nothing through.
// curl also tunnels through the serving core alone with HTTP/1.1 CONNECT.
#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

class TrustTunnelCores : public ::testing::Test {
 protected:
  // The serving core's configuration, with HTTP/3 beside HTTP/2 when `h3`.
  void Serve(bool h3) {
    if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
    if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
    // Inline PEM: the core reads key files only below its home directory.
    auto pair = ca::NewRandomTLSKeyPair("p256");
    ASSERT_TRUE(pair);
    port_ = FreeLoopbackPort();
    server_config_ =
        MixedPortConfig(FreeLoopbackPort(),
                        "listeners:\n  - name: tt-in\n    type: trusttunnel\n"
                        "    listen: 127.0.0.1\n    port: " +
                            std::to_string(port_) + "\n    users: [{username: alice, password: 'tt pw'}]\n" +
                            (h3 ? "    network: [tcp, udp]\n" : "") + "    certificate: |\n" + Indent(pair->CertPEM) +
                            "    private-key: |\n" + Indent(pair->KeyPEM));
  }
  std::string Entry(const std::string& password, bool h3) const {
    return "{name: out, type: trusttunnel, server: 127.0.0.1, port: " + std::to_string(port_) +
           ", username: alice, password: '" + password + "', sni: example.test, skip-cert-verify: true, udp: true" +
           (h3 ? ", quic: true}" : "}");
  }
  // curl tunnelling through the serving core as an HTTPS proxy with HTTP/1.1 CONNECT.
  CurlResult CurlConnect(const std::string& url, const std::string& user) const {
    return RunCurl("--noproxy '' -p --proxy-insecure -x https://127.0.0.1:" + std::to_string(port_) +
                   " --proxy-user '" + user + "' '" + url + "'");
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

// The parameter: HTTP/3 (the listener's network takes UDP too, the proxy sets quic).
class TrustTunnelE2E : public TrustTunnelCores, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { Serve(GetParam()); }
  std::string Entry(const std::string& password) const { return TrustTunnelCores::Entry(password, GetParam()); }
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

TEST_F(TrustTunnelCores, CurlTunnelsThroughHTTP1Connect) {
  Serve(false);
  if (IsSkipped()) return;
  OriginServer origin("through HTTP/1.1 CONNECT");
  CoreSession server;
  ASSERT_TRUE(StartedWithConfig(server, server_config_));
  for (int i = 0; i < 2; ++i) {
    CurlResult r = CurlConnect(origin.URL(), "alice:tt pw");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "through HTTP/1.1 CONNECT");
  }
  const int served = origin.Requests();
  // curl reports the refused CONNECT (exit 56) and reaches nothing.
  EXPECT_EQ(CurlConnect(origin.URL(), "alice:wrong").status, 56);
  EXPECT_EQ(origin.Requests(), served);
}

INSTANTIATE_TEST_SUITE_P(Http, TrustTunnelE2E, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HTTP3" : "HTTP2"; });

}  // namespace
}  // namespace zelk::testing
