// The core's vmess inbound over mKCP and mekya serving the VMess outbound of a second core:
// curl's requests and a DNS question over SOCKS5 UDP enter the client core's mixed port, cross
// the carrier between the two processes (with a seed and header disguise, and under TLS) and
// leave the server core DIRECT to the local origin and dnsmasq. A client with another mKCP seed
// gets nothing through.
#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "tests/core/core_session.h"
#include "tests/outbound/socks_udp.h"

namespace zelk::testing {
namespace {

constexpr const char* kCarrierUUID = "8e4c2a1f-3b5d-4f7e-9a6c-0d2b4f6e8a1c";

std::string CarrierServerCore(int port, const std::string& options) {
  return MixedPortConfig(FreeLoopbackPort(),
                         "listeners:\n  - {name: vin, type: vmess, listen: 127.0.0.1, port: " + std::to_string(port) +
                             ", users: [{username: u, uuid: " + kCarrierUUID + "}]" + options +
                             "}\nrules:\n  - MATCH,DIRECT\n");
}

std::string CarrierClientEntry(int port, const std::string& options) {
  return "{name: vo, type: vmess, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " + kCarrierUUID +
         ", alterId: 0, cipher: auto, udp: true" + options + "}";
}

// Once the server core listens on the carrier: TCP for mekya, UDP for mKCP (nothing to probe).
bool Listening(int port, bool udp) { return udp || WaitTcpListening(port); }

TEST(VmessCarrierInboundE2E, ServesTheOutboundOfAnotherCore) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (!dns::testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  dns::testing::Dnsmasq dnsmasq({"--address=/carrier.test/10.9.7.5"});
  ASSERT_TRUE(dnsmasq.Running());
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  const std::string tls = ", certificate: " + YamlQuoted(pair->CertPEM) + ", private-key: " + YamlQuoted(pair->KeyPEM);
  const std::string clientTLS = ", tls: true, skip-cert-verify: true, servername: carrier.test";
  const std::string fastMekya =
      "max-write-size: 262144, max-write-duration-ms: 1000, max-simultaneous-write-connection: 4, "
      "packet-writing-buffer: 512, kcp: {tti: 10}";
  const std::string mekyaClient =
      ", network: mekya, mekya-opts: {url: 'https://carrier.test/m', polling-interval-initial: 50, max-write-delay: 5, "
      "max-request-size: 65536, kcp: {tti: 10}}";
  struct CarrierCase {
    const char* name;
    std::string server, client;
    bool udp;
  } cases[] = {
      {"mkcp", ", mkcp-config: {enable: true, tti: 10}", ", network: mkcp, mkcp-opts: {tti: 10}", true},
      {"mkcp seed and dtls header under tls", ", mkcp-config: {enable: true, seed: two cores, header: dtls}" + tls,
       ", network: kcp, mkcp-opts: {seed: two cores, header: dtls}" + clientTLS, true},
      {"mekya", ", mekya-config: {enable: true, " + fastMekya + "}", mekyaClient + ", alpn: [http/1.1]", false},
      {"mekya under tls", ", mekya-config: {enable: true, " + fastMekya + "}" + tls, mekyaClient + clientTLS, false},
  };
  for (const CarrierCase& c : cases) {
    SCOPED_TRACE(c.name);
    OriginServer origin(std::string("carried by ") + c.name);
    const int inbound = FreeLoopbackPort();
    CoreSession server;
    ASSERT_TRUE(StartedWithConfig(server, CarrierServerCore(inbound, c.server)));
    ASSERT_TRUE(Listening(inbound, c.udp));
    CoreSession client;
    const int mixed = FreeLoopbackPort();
    ASSERT_TRUE(StartedWithConfig(client, OneProxyConfig(mixed, CarrierClientEntry(inbound, c.client))));
    for (int i = 0; i < 2; ++i) {
      CurlResult r = CurlThroughProxy(origin.URL(), mixed);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.body, std::string("carried by ") + c.name);
    }
    EXPECT_EQ(origin.Requests(), 2);
    EXPECT_EQ(DnsThroughSocks(mixed, dnsmasq.Port(), "carrier.test"), "10.9.7.5");
  }
}

TEST(VmessCarrierInboundE2E, AnotherSeedGetsNothingThrough) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  OriginServer origin("not for another seed");
  const int inbound = FreeLoopbackPort();
  CoreSession server;
  ASSERT_TRUE(StartedWithConfig(server, CarrierServerCore(inbound, ", mkcp-config: {enable: true, seed: ours}")));
  CoreSession client;
  const int mixed = FreeLoopbackPort();
  ASSERT_TRUE(StartedWithConfig(
      client, OneProxyConfig(mixed, CarrierClientEntry(inbound, ", network: mkcp, mkcp-opts: {seed: theirs}"))));
  CurlResult r = CurlThroughProxy(origin.URL(), mixed);
  EXPECT_NE(r.body, "not for another seed");
  EXPECT_EQ(origin.Requests(), 0);
}

}  // namespace
}  // namespace zelk::testing
