// The "res-tls" record of the typed Trojan, VLESS and Shadowsocks inbounds: decoded with its
// required keys, carried into the server's security record, refused next to another security
// mode or with settings the layer does not take, and, once listening, a Restls listener in
// front of the protocol server: curl and `openssl s_client` without the password meet the real
// site, our Shadowsocks outbound with it reaches the origin.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/shadowsocks/shadowsocks.h"
#include "kernel/common/testing/command_output.h"
#include "kernel/common/testing/openssl_server.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/listener/typed/outbound_fetch.h"
#include "kernel/listener/typed/trojan.h"

namespace zelk::listener::typed {
namespace {

// Runs the inbound decoder on its own, without a listener around it. Errors of the YAML parser and
// of the decoder both come back as the result's error, and keys that are not given keep the
// option's defaults.
Result<StreamServerOption> DecodeStream(std::string_view yaml) {
  auto v = structure::ParseYaml(yaml);
  if (!v) return Fail(v.error());
  StreamServerOption o;
  if (auto d = structure::InboundDecoder().Decode(v->AsMap(), &o); !d) return Fail(d.error());
  return o;
}

TEST(ResTLSOption, RequiredKeysAndTheServerRecord) {
  // The password is present, so the error has to name dest alone.
  auto missing = DecodeStream("{res-tls: {enable: true, password: p}}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "'res-tls' has unset fields: dest");

  auto absent = DecodeStream("{allow-insecure: true}");
  ASSERT_TRUE(absent) << absent.error().Message();
  // A record that is not given stays an empty optional, and the security record built from it has
  // the layer switched off instead of failing.
  EXPECT_FALSE(absent->Layers.ResTLS.has_value());
  EXPECT_FALSE(absent->BuildSecurity()->ResTLS.Enable);

  auto full = DecodeStream(
      "{res-tls: {enable: true, dest: 'site.test:443', password: pw, restls-script: '300~20*2', "
      "min-record-len: 200, rate-limit: 8000000, proxy: relay}}");
  ASSERT_TRUE(full) << full.error().Message();
  const restls::Settings s = full->BuildSecurity()->ResTLS;
  // The values are positional: they follow the member order of restls::Settings, so a member added
  // or moved there has to be matched here.
  EXPECT_EQ(s, (restls::Settings{true, "site.test:443", "pw", "300~20*2", 200, 8000000, "relay"}));
}

// The Restls site: `openssl s_server -www` with a certificate of its own.
struct Site {
  tls::testing::TestPki pki;
  // Initialised from pki, so it has to be declared after it; members are initialised in the order
  // of declaration.
  const tls::testing::TestCert& leaf = pki.Leaf("P-256");
  // Created in the constructor body, because the certificate and key must be on disk before the
  // server's arguments can name them.
  std::unique_ptr<zelk::testing::OpensslServer> server;
  Site() {
    auto [cert, key] = pki.Files(leaf, "restls-inbound-site");
    server =
        std::make_unique<zelk::testing::OpensslServer>(std::vector<std::string>{"-www", "-cert", cert, "-key", key});
  }
  std::string Dest() const { return "127.0.0.1:" + std::to_string(server->Port()); }
};

// What `openssl s_client` prints of the chain it was shown at addr (with -showcerts).
std::string ShownChain(const std::string& addr) {
  // With its input at /dev/null, s_client meets the end of input after the handshake and exits
  // instead of waiting for someone to type.
  return zelk::testing::CommandOutput("openssl s_client -connect " + addr +
                                      " -servername site.test -showcerts </dev/null 2>/dev/null");
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class RestlsInboundTest : public TypedInboundTest {};

TEST_F(RestlsInboundTest, RefusedSettings) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  // The two keys sit at the entry's indentation of 4 and the PEM text at 6, since a YAML block
  // scalar has to be indented deeper than its key.
  const std::string cert =
      "    certificate: |\n" + Indented(pair->CertPEM, 6) + "    private-key: |\n" + Indented(pair->KeyPEM, 6);
  // Each fragment ends in a newline, so a case is put together by appending further keys to the
  // entry.
  const std::string trojan = "  - name: r\n    type: trojan\n    listen: 127.0.0.1\n    users: [{password: p}]\n";
  const std::string vless =
      "  - name: r\n    type: vless\n    listen: 127.0.0.1\n    users: [{uuid: "
      "6a1c5d3e-2f4b-4c8a-9d7e-0b1a2c3d4e5f}]\n";
  const std::string layer = "    res-tls: {enable: true, dest: '127.0.0.1:9', password: pw}\n";
  // The modes in the conflict error come in a fixed order, not the document's: the VLESS case
  // writes res-tls first and still reads "reality, res-tls". In the script cases, "300~x" fails on
  // the part after "~", and "20" is below the minimum length of 64.
  struct Case {
    std::string doc, error;
  } cases[] = {
      {trojan + cert + layer, "security modes are mutually exclusive: certificate, res-tls"},
      {vless + layer +
           "    reality-config: {dest: '127.0.0.1:1', server-names: [a], short-id: [''], private-key: "
           "yF4C2bLqw4SxkTMMSAzEjLPNdiZJ1UQyFJ7FRVVWvHc}\n",
       "security modes are mutually exclusive: reality, res-tls"},
      {trojan + "    res-tls: {enable: true, dest: '127.0.0.1:9', password: ''}\n", "restls: password is required"},
      {vless + "    res-tls: {enable: true, dest: '127.0.0.1:9', password: pw, restls-script: '300~x'}\n",
       "restls script: step 1: spread \"x\" is not a number"},
      {trojan + "    res-tls: {enable: true, dest: '127.0.0.1:9', password: pw, restls-script: '20'}\n",
       "restls script: step 1: length 20 is out of range (64-16384)"},
      // A switched-off layer is no security at all.
      {trojan + "    res-tls: {enable: false, dest: '127.0.0.1:9', password: pw}\n",
       "disallow using Trojan without any certificates/shadow-tls/res-tls/jls/reality/ss/allow-insecure config"},
  };
  // The whole message is compared, and a refused entry must leave no listener registered for the
  // next case, which reuses the name r.
  for (const auto& c : cases) {
    EXPECT_EQ(ListenError(c.doc, "r"), c.error) << c.doc;
    EXPECT_TRUE(listener::InboundListeners().empty());
  }
}

TEST_F(RestlsInboundTest, ClientsWithoutThePasswordMeetTheSite) {
  if (!zelk::testing::HaveProgram("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
  Site site;
  // Port 0 means that the site did not come up, and nothing below could work without it.
  ASSERT_NE(site.server->Port(), 0);
  const int trojanPort = zelk::testing::FreeLoopbackPort();
  const int vlessPort = zelk::testing::FreeLoopbackPort();
  const int ssPort = zelk::testing::FreeLoopbackPort();
  // One text for all three entries, so each inbound stands in front of the same site with the same
  // password.
  const std::string layer = "    res-tls: {enable: true, dest: '" + site.Dest() + "', password: inbound-restls}\n";
  // An empty string means that no listen error was found for r. The count of three below covers v
  // and s, which this call does not look at.
  EXPECT_EQ(ListenError(fmt::format("  - name: r\n    type: trojan\n    listen: 127.0.0.1\n    port: {}\n"
                                    "    users: [{{password: p}}]\n{}"
                                    "  - name: v\n    type: vless\n    listen: 127.0.0.1\n    port: {}\n"
                                    "    users: [{{uuid: 6a1c5d3e-2f4b-4c8a-9d7e-0b1a2c3d4e5f}}]\n{}"
                                    "  - name: s\n    type: shadowsocks\n    listen: 127.0.0.1\n    port: {}\n"
                                    "    cipher: aes-128-gcm\n    password: p\n    udp: false\n{}",
                                    trojanPort, layer, vlessPort, layer, ssPort, layer),
                        "r"),
            "");
  ASSERT_EQ(listener::InboundListeners().size(), 3u);
  // Seeing the site's own leaf on an inbound's port shows that the handshake was relayed to the
  // site and not answered with a certificate of the inbound's.
  const std::string leafPEM = site.leaf.CertPEM();
  for (int port : {trojanPort, vlessPort, ssPort}) {
    SCOPED_TRACE(port);
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    // curl speaks HTTPS to the site and gets s_server's status page.
    auto r = Curl("-k --resolve site.test:" + std::to_string(port) +
                  ":127.0.0.1 https://site.test:" + std::to_string(port) + "/");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("s_server"), std::string::npos) << r.out;
    EXPECT_NE(ShownChain(addr).find(leafPEM), std::string::npos);
  }
  // Our Shadowsocks outbound with the password gets through to the origin.
  const auto through = [&](const std::string& password) {
    // Only the restls password varies; the Shadowsocks cipher and password match the inbound in
    // both calls, so a difference in the outcome comes from the layer.
    return FetchThroughOutbound<outbound::shadowsocks::ShadowSocksOption>(
        rig_,
        fmt::format(
            "{{name: o, type: ss, server: 127.0.0.1, port: {}, cipher: aes-128-gcm, password: p, plugin: restls, "
            "plugin-opts: {{host: site.test, password: {}, version-hint: tls13, skip-cert-verify: true}}}}",
            ssPort, password),
        &outbound::shadowsocks::NewShadowSocks, origin_.Port(), "/restls");
  };
  EXPECT_EQ(through("inbound-restls"), "origin:/restls");
  // What a wrong password gets instead is left open; it just must not be the origin's answer.
  EXPECT_NE(through("another"), "origin:/restls");
}

}  // namespace
}  // namespace zelk::listener::typed
