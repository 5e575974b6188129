// mekya on the typed VMess inbound with our VMess outbound as the client (no Debian client
// speaks mekya): in clear and under the entry's certificate, over HTTP/1.1 and HTTP/2. (Our
// mKCP client is tested across two cores: its conversations outlive a test's close by seconds.)
#include "kernel/adapter/outbound/vmess/vmess.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/listener/typed/outbound_fetch.h"

namespace zelk::listener::typed {
namespace {

constexpr const char* kCarrierUser = "5d1f0b3e-2c4a-4e8f-9b7d-6a3c2e1f0d9b";
// Short turns, so that a test exchange takes a few round trips of milliseconds.
constexpr const char* kFastMekya =
    "{enable: true, max-write-size: 262144, max-write-duration-ms: 1000, max-simultaneous-write-connection: 4, "
    "packet-writing-buffer: 512, kcp: {tti: 10}}";

class VmessCarrierTest : public TypedInboundTest {
 protected:
  int Listen(const std::string& extra) {
    const int port = zelk::testing::FreeLoopbackPort();
    Apply(
        fmt::format("listeners:\n  - name: c\n    type: vmess\n    listen: 127.0.0.1\n    port: {}\n"
                    "    users: [{{username: u, uuid: {}}}]\n{}",
                    port, kCarrierUser, extra));
    EXPECT_EQ(AddressOf("c"), fmt::format("127.0.0.1:{}", port));
    return port;
  }
  std::string CertLines() {
    auto pair = ca::NewRandomTLSKeyPair("p256");
    EXPECT_TRUE(pair);
    return "    certificate: |\n" + Indented(pair->CertPEM, 6) + "    private-key: |\n" + Indented(pair->KeyPEM, 6);
  }
  std::string Fetch(int port, const std::string& transport, const std::string& path) {
    const std::string entry =
        fmt::format("{{name: o, type: vmess, server: 127.0.0.1, port: {}, uuid: {}, alterId: 0, cipher: auto, {}}}",
                    port, kCarrierUser, transport);
    return FetchThroughOutbound<outbound::VmessOption>(rig_, entry, &outbound::NewVmess, origin_.Port(), path);
  }
};

TEST_F(VmessCarrierTest, OurOutboundOverMekya) {
  const std::string client =
      "network: mekya, mekya-opts: {url: 'https://inbound.test/m', polling-interval-initial: 50, max-write-delay: 5, "
      "max-request-size: 65536, kcp: {tti: 10}}";
  struct Case {
    const char* name;
    bool tls;
    std::string clientTLS;
  } cases[] = {
      {"clear", false, ", alpn: [http/1.1]"},
      {"tls h2", true, ", tls: true, skip-cert-verify: true, servername: inbound.test"},
      {"tls http/1.1", true, ", tls: true, skip-cert-verify: true, servername: inbound.test, alpn: [http/1.1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = Listen(fmt::format("    mekya-config: {}\n", kFastMekya) + (c.tls ? CertLines() : ""));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Fetch(port, client + c.clientTLS, "/mekya"), "origin:/mekya");
  }
}

}  // namespace
}  // namespace zelk::listener::typed
