// The QUIC proxies (TrustTunnel over HTTP/3 among them) through the real core across a path that loses 5% of the UDP
// datagrams each way and reorders them (kernel/transport/quic/impaired_path.h): the test runs in a network namespace of
// its own with the core and curl, our servers and the origin they reach are in the peer's namespace, and curl's
// megabyte from the origin still arrives whole through each entry; Hysteria (version 1) over fake TCP with the TCP
// segments lost alike.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/netns.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/hysteria/core/test_server.h"
#include "kernel/transport/hysteria2/test_server.h"
#include "kernel/transport/quic/impaired_path.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"
#include "tests/outbound/tuic_test_server.h"

namespace zelk::testing {
namespace {

namespace qt = quic::testing;

// curl's download of `body` through the entry; the entry's "server" is the peer's address.
void Downloads(const std::string& entry, const OriginServer& origin, const std::string& body) {
  CoreSession s;
  const int mixed = StartWithOneProxy(s, entry);
  ASSERT_NE(mixed, 0);
  // A megabyte across the lossy path through the sanitized core of a loaded 2-core machine
  // takes seconds: the bound only ends a transfer that stalls.
  constexpr std::chrono::seconds kTransfer{60};
  CurlResult r = CurlThroughProxy(origin.URL(), mixed, kTransfer);
  // A handshake may lose more than one dial waits for.
  if (r.status != 0 || r.body != body) r = CurlThroughProxy(origin.URL(), mixed, kTransfer);
  EXPECT_EQ(r.status, 0) << entry;
  EXPECT_TRUE(r.body == body) << entry << ": " << r.body.size() << " bytes";
}

TEST(QuicProxiesLossyPath, EachEntryCarriesAMegabyteAcrossFivePercentLoss) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!qt::InOwnNetworkNamespace()) return;
  qt::ImpairedPath path({.loss_percent = 5});
  ASSERT_TRUE(path.Ready()) << path.Problem();
  const std::string body(1 << 20, 'q');
  auto origin = InNamedNetns(path.PeerNamespaceName(), [&body] { return std::make_unique<OriginServer>(body); });
  ASSERT_TRUE(origin);
  const std::string server = std::string("server: ") + qt::ImpairedPath::kPeerAddress;
  const uint64_t dropped_before = path.Dropped();

  auto tuic = InNamedNetns(path.PeerNamespaceName(),
                           [] { return std::make_unique<TuicServer>(qt::ImpairedPath::kPeerAddress); });
  ASSERT_TRUE(tuic && tuic->port != 0);
  const std::string tuicEntry = "{name: tu, type: tuic, " + server + ", port: " + std::to_string(tuic->port) +
                                ", sni: example.test, skip-cert-verify: true";
  Downloads(tuicEntry + ", uuid: " + tuic_e2e::kUuid + ", password: " + tuic_e2e::kPassword + "}", *origin, body);
  Downloads(tuicEntry + ", token: " + tuic_e2e::kToken + "}", *origin, body);

  tls::testing::TestPki pki;
  auto hy = InNamedNetns(path.PeerNamespaceName(), [&pki] {
    return std::make_unique<hysteria2::testing::TestServer>(hysteria2::testing::TestServerConfig(pki, "pw"), 1,
                                                            qt::ImpairedPath::kPeerAddress);
  });
  ASSERT_TRUE(hy && hy->Running());
  const std::string hyEntry = "{name: hy, type: hysteria2, " + server + ", port: " + std::to_string(hy->ports[0]) +
                              ", password: pw, sni: example.test, skip-cert-verify: true";
  Downloads(hyEntry + "}", *origin, body);                    // BBR
  Downloads(hyEntry + ", up: 40, down: 40}", *origin, body);  // Brutal
  EXPECT_GT(path.Dropped(), dropped_before);                  // the path did lose datagrams
}

// Two cores as users run them: the serving one in the peer's namespace with our inbound, the
// dialing one here, across 25 ms each way (50 ms round trip) and 2% loss each way; and the
// hysteria (version 1) entry against our server of it.
TEST(QuicProxiesLossyPath, OurInboundsServeTheirClientsAcrossTwoPercentLoss) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!qt::InOwnNetworkNamespace()) return;
  qt::ImpairedPath path({.loss_percent = 2, .fast_delay = "25+1", .slow_delay = "25+1"});
  ASSERT_TRUE(path.Ready()) << path.Problem();
  const std::string body(1 << 20, 'i');
  auto origin = InNamedNetns(path.PeerNamespaceName(), [&body] { return std::make_unique<OriginServer>(body); });
  ASSERT_TRUE(origin);
  const std::string peer = qt::ImpairedPath::kPeerAddress;
  const std::string uuid = "0f6c3a5e-2b1d-4c8e-9a7f-3e5d1c2b4a69";
  // TrustTunnel serves only under a certificate: inline PEM in double quotes, lines escaped.
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  auto quoted = [](const std::string& pem) {
    std::string out = "\"";
    for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out + "\"";
  };
  const std::string tt_keys = "certificate: " + quoted(pair->CertPEM) + ", private-key: " + quoted(pair->KeyPEM);
  struct Case {
    std::string inbound, entry;
  } cases[] = {
      {"{name: in, type: hysteria2, users: {a: pw}, certificate: '', private-key: ''",
       "{name: hy, type: hysteria2, server: " + peer + ", port: 28443, password: pw, skip-cert-verify: true}"},
      {"{name: in, type: tuic, users: {" + uuid + ": pw}, certificate: '', private-key: ''",
       "{name: tu, type: tuic, server: " + peer + ", port: 28443, uuid: " + uuid +
           ", password: pw, skip-cert-verify: true}"},
      {"{name: in, type: shadowquic, users: [{username: a, password: pw}], jls-upstream: {addr: '127.0.0.1:9', sni: "
       "www.example.com}",
       "{name: sq, type: shadowquic, server: " + peer + ", port: 28443, username: a, password: pw}"},
      // BBR, as the other entries have it: a loss-based controller crawls at 2% loss.
      {"{name: in, type: trusttunnel, users: [{username: a, password: pw}], network: [tcp, udp], "
       "congestion-controller: bbr, " +
           tt_keys,
       "{name: tt, type: trusttunnel, server: " + peer +
           ", port: 28443, username: a, password: pw, quic: true, "
           "congestion-controller: bbr, sni: example.test, skip-cert-verify: true}"},
  };
  const uint64_t dropped_before = path.Dropped();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inbound);
    // Every port of the fresh namespace is free.
    auto server = InNamedNetns(path.PeerNamespaceName(), [] { return std::make_unique<CoreSession>(); });
    ASSERT_TRUE(server);
    server->WriteConfig(
        MixedPortConfig(17890, "listeners:\n  - " + c.inbound + ", listen: " + peer + ", port: 28443}\n"));
    ASSERT_EQ(server->InitAndSetup(), "");
    ASSERT_EQ(server->Result("startListener"), true);
    Downloads(c.entry, *origin, body);
  }
  // Hysteria version 1 has no inbound: our server of it, XPlus-obfuscated, stands in the peer's namespace.
  tls::testing::TestPki pki;
  auto hy1 = InNamedNetns(path.PeerNamespaceName(), [&pki, &peer] {
    auto sc = hysteria::testing::TestServerConfig(pki, "pw");
    sc.obfs = hysteria::XPlus("ob");
    return std::make_unique<hysteria::testing::TestServer>(sc, 1, peer);
  });
  ASSERT_TRUE(hy1 && hy1->Running());
  Downloads("{name: hy1, type: hysteria, server: " + peer + ", port: " + std::to_string(hy1->ports[0]) +
                ", auth-str: pw, obfs: ob, up: 40, down: 40, skip-cert-verify: true}",
            *origin, body);
  EXPECT_GT(path.Dropped(), dropped_before);
}

// Hysteria (version 1) over fake TCP, XPlus-obfuscated, across 25 ms each way and 2% of the
// TCP segments lost each way: QUIC above the segments repairs what the path drops.
TEST(QuicProxiesLossyPath, FakeTcpCarriesAcrossTwoPercentLossOfSegments) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!qt::InOwnNetworkNamespace()) return;
  qt::ImpairedPath path({.loss_percent = 2, .udp_only = false, .fast_delay = "25+1", .slow_delay = "25+1"});
  ASSERT_TRUE(path.Ready()) << path.Problem();
  const std::string body(1 << 20, 'f');
  auto origin = InNamedNetns(path.PeerNamespaceName(), [&body] { return std::make_unique<OriginServer>(body); });
  ASSERT_TRUE(origin);
  const std::string peer = qt::ImpairedPath::kPeerAddress;
  tls::testing::TestPki pki;
  auto hy1 = InNamedNetns(path.PeerNamespaceName(), [&pki, &peer] {
    auto sc = hysteria::testing::TestServerConfig(pki, "pw");
    sc.obfs = hysteria::XPlus("ob");
    sc.faketcp = true;
    return std::make_unique<hysteria::testing::TestServer>(sc, 1, peer);
  });
  ASSERT_TRUE(hy1 && hy1->Running());
  const uint64_t dropped_before = path.Dropped();
  Downloads("{name: hy1, type: hysteria, server: " + peer + ", port: " + std::to_string(hy1->ports[0]) +
                ", protocol: faketcp, auth-str: pw, obfs: ob, up: 40, down: 40, skip-cert-verify: true}",
            *origin, body);
  EXPECT_GT(path.Dropped(), dropped_before);
  EXPECT_GE(hy1->Stats().tcp_streams, 1u);
}

}  // namespace
}  // namespace zelk::testing
