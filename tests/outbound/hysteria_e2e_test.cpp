// Hysteria (version 1) entries through the real core: curl's requests and a DNS question over
// SOCKS5 UDP cross the mixed port, the core's hysteria outbound and our Hysteria server, which
// reaches the local origin and dnsmasq for real. Plain UDP, XPlus, the wechat-video disguise
// with and without a key, fast open, and hopping over the server's ports; a wrong password marks the
// delay history and carries nothing. Fake TCP between two network namespaces carries a file
// whole, and the core's firewall rule goes when the core ends, also when it is killed.
#include <csignal>

#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/netns.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "kernel/transport/hysteria/core/test_server.h"
#include "kernel/transport/hysteria/faketcp/test_netns.h"
#include "tests/core/core_session.h"
#include "tests/outbound/l3_e2e.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

// The entry text configures the client and the other fields the server, so the two halves of a
// case must agree: the 'ob key' in an entry has to be the same key in obfs, and wechat has to be
// set when the entry asks for wechat-video.
struct HyCase {
  const char* name;
  // Spliced in right before the closing brace of the entry, so it begins with a comma or is empty.
  std::string entry;  // after server, port(s) and auth
  std::optional<std::string> obfs;
  bool wechat = false;
  // Above 1, the entry also gets a ports list naming each port the server opened.
  int serverPorts = 1;
};

// A comma goes before each port but the first, the only one that finds the string empty: 4001,
// 4002 and 4003 give "4001,4002,4003", which the caller puts in quotes so that YAML keeps it as
// one string.
std::string HyPortList(const std::vector<uint16_t>& ports) {
  std::string s;
  for (auto p : ports) s += (s.empty() ? "" : ",") + std::to_string(p);
  return s;
}

TEST(HysteriaOutboundE2E, CarriesTcpAndUdpInEveryPacketForm) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/hy1.test/10.9.9.8"});
  ASSERT_TRUE(dnsmasq.Running());
  tls::testing::TestPki pki;
  const HyCase cases[] = {
      {"plain", "", std::nullopt},
      {"fast open", ", fast-open: true", std::nullopt},
      {"xplus", ", obfs: 'ob key'", "ob key"},
      {"wechat-video", ", protocol: wechat-video", std::nullopt, true},
      {"wechat-video with xplus", ", obfs-protocol: wechat-video, obfs: 'ob key'", "ob key", true},
      {"hopping", ", hop-interval: 2", std::nullopt, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body names the case, so a reply from another case's origin cannot pass for this one.
    OriginServer origin(std::string("through hysteria ") + c.name);
    auto sc = hysteria::testing::TestServerConfig(pki, "e2e auth");
    if (c.obfs) sc.obfs = hysteria::XPlus(*c.obfs);
    sc.wechat = c.wechat;
    hysteria::testing::TestServer server(sc, c.serverPorts);
    ASSERT_TRUE(server.Running());
    CoreSession s;
    const int mixed = FreeLoopbackPort();
    // The single port is given in every case; hopping adds the list beside it rather than in its
    // place.
    std::string where = "port: " + std::to_string(server.ports[0]);
    if (c.serverPorts > 1) where += ", ports: '" + HyPortList(server.ports) + "'";
    s.WriteConfig(OneProxyConfig(mixed, "{name: hy, type: hysteria, server: 127.0.0.1, " + where +
                                            ", auth-str: 'e2e auth', up: 50, down: 50, sni: example.test, "
                                            "skip-cert-verify: true" +
                                            c.entry + "}"));
    ASSERT_EQ(s.InitAndSetup(), "");
    ASSERT_EQ(s.Result("startListener"), true);
    // The second request finds the connection already up, which is what makes the counts below
    // telling: two streams, yet one authentication.
    for (int i = 0; i < 2; ++i) {
      CurlResult r = CurlThroughProxy(origin.URL(), mixed);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.body, std::string("through hysteria ") + c.name);
    }
    EXPECT_EQ(DnsThroughSocks(mixed, dnsmasq.Port(), "hy1.test"), "10.9.9.8");
    auto st = server.Stats();
    EXPECT_EQ(st.authenticated, 1u);  // one shared connection
    // One stream for each curl run; the DNS question travels as a UDP session and must not add a
    // third.
    EXPECT_EQ(st.tcp_streams, 2u);
    EXPECT_GE(st.udp_sessions, 1u);
  }
}

TEST(HysteriaOutboundE2E, AWrongAuthCarriesNothing) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  tls::testing::TestPki pki;
  OriginServer origin("must not arrive");
  hysteria::testing::TestServer server(hysteria::testing::TestServerConfig(pki, "e2e auth"));
  ASSERT_TRUE(server.Running());
  CoreSession s;
  const int mixed =
      StartWithOneProxy(s, "{name: hy, type: hysteria, server: 127.0.0.1, port: " + std::to_string(server.ports[0]) +
                               ", auth-str: 'not it', up: 10, down: 10, skip-cert-verify: true}");
  ASSERT_NE(mixed, 0);
  // Only the body is compared, since curl may end with an error or with an answer of the proxy's
  // own. The origin's request count then shows that nothing got through in the other direction
  // either.
  EXPECT_NE(CurlThroughProxy(origin.URL(), mixed).body, "must not arrive");
  EXPECT_EQ(origin.Requests(), 0);
  // Without this the test would also pass if the client had never reached the server at all.
  EXPECT_GE(server.Stats().auth_refused, 1u);
}

namespace ft = hysteria::faketcp::testing;

TEST(HysteriaOutboundE2E, FakeTcpCarriesAFileAndLeavesNoRuleEvenWhenKilled) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  const std::string peer = ft::PeerName();
  // The body reports by its return value: an empty string is success, anything else is the reason
  // of the failure, checked once after the namespace is gone.
  auto r = RunInNetns(
      ft::PathSetup(peer),
      [&](const Runner&) -> std::string {
        const ScratchDir scratch("hyft-e2e-");
        // 8u << 20 is 8 MiB, and the fixed seed 7 gives the same bytes on each run. WriteBlob also
        // creates the www directory that the HTTP server is pointed at next.
        const auto blob = WriteBlob(scratch.path / "www", 7, "blob", 8u << 20);
        // The file server sits on our side and the Hysteria server on the peer's, so a download
        // goes out through the tunnel, comes back to us as the server's own request, and its bytes
        // make the same way in reverse.
        PeerProcess http(HttpServer(ft::kOurAddress, scratch.path / "www"));
        const std::string url = std::string("http://") + ft::kOurAddress + ":8080/blob";
        if (!http.Started() ||
            !WaitFor([&] { return CommandOutput("curl -s -I -o /dev/null -w '%{http_code}' " + url) == "200"; }))
          return "the HTTP server did not come up";
        // Taken from the file on disk, so it does not depend on the HTTP server or on the tunnel.
        const std::string want = Sha256Of("cat " + blob.string());
        tls::testing::TestPki pki;
        auto sc = hysteria::testing::TestServerConfig(pki, "e2e auth");
        sc.faketcp = true;
        // A socket stays in the network namespace it was created in, so the server has to be
        // constructed inside the peer's; afterwards it can be used from here.
        auto server = zelk::testing::InNamedNetns(
            peer, [&] { return std::make_unique<hysteria::testing::TestServer>(sc, 1, ft::kPeerAddress); });
        if (!server || !server->Running()) return "the server did not start";
        // The normal end comes first and must leave the rules empty before the next round starts,
        // so a rule seen in the killed round belongs to that round's core. The server stays the
        // same for both.
        for (const bool killed : {false, true}) {
          const int mixed = FreeLoopbackPort();
          CoreSession s;
          s.WriteConfig(OneProxyConfig(mixed, "{name: hy, type: hysteria, server: " + std::string(ft::kPeerAddress) +
                                                  ", port: " + std::to_string(server->ports[0]) +
                                                  ", protocol: faketcp, auth-str: 'e2e auth', up: 200, down: 200, "
                                                  "sni: example.test, skip-cert-verify: true}"));
          if (!s.InitAndSetup().empty() || s.Result("startListener") != true) return "the core did not start";
          // CurlThroughMixed only builds the command; Sha256Of runs it and hashes its output. A
          // download that fails or stops early therefore shows up as a different digest.
          if (const auto got = Sha256Of(CurlThroughMixed(mixed, url)); got != want)
            return "the file came back with digest " + got;
          // Proves that the rule existed; otherwise the check for its removal would pass with a
          // core that never made one.
          if (ft::TtlRules().find("--dport " + std::to_string(server->ports[0])) == std::string::npos)
            return "no rule while the core is connected: " + ft::TtlRules();
          if (killed) {
            // SIGKILL cannot be caught, so no cleanup code of the core's own process runs in this
            // round.
            s.core().Signal(SIGKILL);
          } else {
            s.Close();
          }
          if (!ft::Eventually([] { return ft::TtlRules().empty(); }))
            return std::string(killed ? "after kill -9" : "after a normal end") + " the rule stayed: " + ft::TtlRules();
        }
        // Two rounds with one download each need at least two streams.
        if (server->Stats().tcp_streams < 2) return "the server carried no streams";
        return "";
      },
      ft::PathCleanup(peer));
  // Must come before the check of the error, which holds the reason for skipping in this case and
  // would count as a failure.
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

}  // namespace
}  // namespace zelk::testing
