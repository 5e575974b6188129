// Hysteria2 entries through the real core: curl's requests and a DNS question over SOCKS5 UDP
// cross the mixed port, the core's hysteria2 outbound and our own Hysteria 2 server, which
// reaches the local origin and dnsmasq for real. Plain, Salamander, Gecko, hopping over the
// server's ports, Brutal from up/down and BBR; hopping over a list half of whose ports are
// closed; a wrong password and an obfuscation the server does not share fail and mark the
// delay history. The lossy path is in quic_lossy_path_test.cpp, the failure rows of a dead
// server and a plain web site in the failure table.
#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "kernel/transport/hysteria2/test_server.h"
#include "tests/core/core_session.h"
#include "tests/outbound/dial_errors.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

struct Hy2Case {
  const char* name;
  std::string entry;  // after server, port(s) and password
  std::optional<hysteria2::ObfsOptions> obfs;
  int serverPorts = 1;
  bool hop = false;
};

std::string PortList(const std::vector<uint16_t>& ports) {
  std::string s;
  for (auto p : ports) s += (s.empty() ? "" : ",") + std::to_string(p);
  return s;
}

void ThroughCore(const Hy2Case& c) {
  dns::testing::Dnsmasq dnsmasq({"--address=/hy2.test/10.9.9.9"});
  ASSERT_TRUE(dnsmasq.Running());
  OriginServer origin(std::string("through hysteria2 ") + c.name);
  tls::testing::TestPki pki;
  auto sc = hysteria2::testing::TestServerConfig(pki, "e2e password");
  sc.obfs = c.obfs;
  hysteria2::testing::TestServer server(sc, c.serverPorts);
  ASSERT_TRUE(server.Running());

  CoreSession s;
  const int mixed = FreeLoopbackPort();
  std::string where = c.hop ? "port: 0, ports: '" + PortList(server.ports) + "', hop-interval: 5"
                            : "port: " + std::to_string(server.ports[0]);
  s.WriteConfig(OneProxyConfig(mixed, "{name: hy, type: hysteria2, server: 127.0.0.1, " + where +
                                          ", password: 'e2e password', sni: example.test, skip-cert-verify: true" +
                                          c.entry + "}"));
  ASSERT_EQ(s.InitAndSetup(), "");
  ASSERT_EQ(s.Result("startListener"), true);
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
  for (int i = 0; i < 2; ++i) {
    CurlResult r = CurlThroughProxy(url, mixed);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.body, std::string("through hysteria2 ") + c.name);
  }
  EXPECT_EQ(DnsThroughSocks(mixed, dnsmasq.Port(), "hy2.test"), "10.9.9.9") << c.name;
  auto st = server.Stats();
  EXPECT_EQ(st.authenticated, 1u) << c.name;  // one shared connection
  EXPECT_EQ(st.tcp_streams, 2u) << c.name;
  EXPECT_GE(st.udp_sessions, 1u) << c.name;
  EXPECT_EQ(st.masqueraded, 0u) << c.name;
}

TEST(Hysteria2OutboundE2E, CarriesTcpAndUdp) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  using Kind = hysteria2::ObfsOptions::Kind;
  const Hy2Case cases[] = {
      {"plain bbr", "", std::nullopt},
      {"brutal", ", up: '50 Mbps', down: 100", std::nullopt},
      {"salamander", ", obfs: salamander, obfs-password: 'obfs pw'",
       hysteria2::ObfsOptions{Kind::kSalamander, "obfs pw", {}}},
      {"gecko", ", obfs: gecko, obfs-password: 'obfs pw', obfs-min-packet-size: 300, obfs-max-packet-size: 900",
       hysteria2::ObfsOptions{Kind::kGecko, "obfs pw", {}}},
      {"port hopping", ", up: 20", std::nullopt, 3, true},
  };
  for (const auto& c : cases) ThroughCore(c);
}

// A hop list of which half the ports are closed: a connection whose handshake starts on a
// closed port loses it until the next hop, past the tunnel's dial deadline, and that dial fails
// with the deadline; the next connection draws its port again. A connection that is up
// carries on over its hops to closed ports (QUIC sends again what was lost there), so every
// request arrives after at most a few failed dials.
TEST(Hysteria2OutboundE2E, HoppingOverHalfClosedPortsFailsOnlyWithTheDeadline) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  OriginServer origin("hopped");
  tls::testing::TestPki pki;
  hysteria2::testing::TestServer server(hysteria2::testing::TestServerConfig(pki, "pw"), 2);
  ASSERT_TRUE(server.Running());
  std::vector<uint16_t> ports = server.ports;
  for (int i = 0; i < 2; ++i) ports.push_back(static_cast<uint16_t>(FreeLoopbackPort()));  // nothing there
  CoreSession s;
  const int mixed =
      StartWithOneProxy(s, "{name: hy, type: hysteria2, server: 127.0.0.1, port: 0, ports: '" + PortList(ports) +
                               "', hop-interval: 5, password: pw, skip-cert-verify: true}");
  ASSERT_NE(mixed, 0);
  ASSERT_EQ(s.Result("startLog"), true);
  int carried = 0, failed = 0;
  for (int i = 0; i < 20 && carried < 3; ++i) {
    CurlResult r = CurlThroughProxy(origin.URL(), mixed);
    if (r.status == 0 && r.body == "hopped") {
      ++carried;
    } else {
      ++failed;
    }
  }
  EXPECT_EQ(carried, 3) << failed << " requests failed";
  EXPECT_EQ(s.Result("stopLog"), true);
  const auto errors = DialErrors(s, "hy", "127.0.0.1:" + std::to_string(origin.port()));
  for (const auto& e : errors) EXPECT_EQ(e, "context deadline exceeded");
  if (failed > 0) EXPECT_FALSE(errors.empty());
  EXPECT_EQ(server.Stats().masqueraded, 0u);
}

TEST(Hysteria2OutboundE2E, RefusedClientsFailAndMarkTheDelay) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  OriginServer origin("never reached");
  tls::testing::TestPki pki;
  auto sc = hysteria2::testing::TestServerConfig(pki, "the password");
  hysteria2::testing::TestServer server(sc);
  struct Case {
    const char* name;
    std::string entry;
    uint64_t refused;  // authentication requests the server turned down
  } cases[] = {
      {"wrong password", "password: 'not it'", 1},
      {"obfuscation the server does not share",
       "password: 'the password', obfs: salamander, obfs-password: x, "
       "handshake-timeout: 1",
       0},
  };
  for (const auto& c : cases) {
    const auto before = server.Stats();
    CoreSession s;
    const int mixed = FreeLoopbackPort();
    s.WriteConfig(OneProxyConfig(
        mixed, "{name: hy, type: hysteria2, server: 127.0.0.1, port: " + std::to_string(server.ports[0]) +
                   ", skip-cert-verify: true, " + c.entry + "}"));
    ASSERT_EQ(s.InitAndSetup(), "");
    ASSERT_EQ(s.Result("startListener"), true);
    CurlResult r = CurlThroughProxy("http://127.0.0.1:" + std::to_string(origin.port()) + "/", mixed);
    EXPECT_NE(r.body, "never reached") << c.name;
    auto delay =
        s.Result("asyncTestDelay", {{"proxy-name", "hy"}, {"test-url", "http://127.0.0.1:9/"}, {"timeout", 3000}});
    EXPECT_LE(delay["value"].get<int>(), 0) << c.name << delay.dump();
    auto history = s.Result("getProxies")["proxies"]["hy"]["history"];
    ASSERT_TRUE(history.is_array() && !history.empty()) << history.dump();
    EXPECT_EQ(history.back()["delay"], 0) << c.name;
    const auto after = server.Stats();
    EXPECT_EQ(after.authenticated, before.authenticated) << c.name;
    EXPECT_GE(after.auth_refused - before.auth_refused, c.refused) << c.name;
    if (c.refused == 0) EXPECT_EQ(after.connections, before.connections) << c.name;
  }
}

}  // namespace
}  // namespace zelk::testing
