// The "jls-config" layer of the typed inbounds: refused next to another security mode or with
// settings the layer does not take; once listening, curl and `openssl s_client` without a JLS
// user meet the real site (`openssl s_server -www`, reached through the tunnel), and our
// outbounds with their JLS options reach the origin only with the right password; the
// shadowsocks and snell listeners name the JLS user as the connection's user.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/anytls/anytls.h"
#include "kernel/adapter/outbound/shadowsocks/shadowsocks.h"
#include "kernel/adapter/outbound/snell/snell.h"
#include "kernel/adapter/outbound/trojan/trojan.h"
#include "kernel/adapter/outbound/vless/vless.h"
#include "kernel/adapter/outbound/vmess/vmess.h"
#include "kernel/common/testing/command_output.h"
#include "kernel/common/testing/openssl_server.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/listener/typed/outbound_fetch.h"

namespace zelk::listener::typed {
namespace {

// The listener and outbound entries for vmess and vless both take this id, so the two ends agree
// and the JLS password is what decides the outcome.
constexpr const char* kJLSUUID = "6a1c5d3e-2f4b-4c8a-9d7e-0b1a2c3d4e5f";

class JLSInboundTest : public TypedInboundTest {};

// Checks the exact error text for each refused entry. The fragments are concatenated as YAML list
// items, so their indentation has to match: keys at four spaces, PEM lines at six.
TEST_F(JLSInboundTest, RefusedSettings) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  const std::string cert =
      "    certificate: |\n" + Indented(pair->CertPEM, 6) + "    private-key: |\n" + Indented(pair->KeyPEM, 6);
  const std::string trojan = "  - name: j\n    type: trojan\n    listen: 127.0.0.1\n    users: [{password: p}]\n";
  const std::string vmess =
      fmt::format("  - name: j\n    type: vmess\n    listen: 127.0.0.1\n    users: [{{uuid: {}}}]\n", kJLSUUID);
  const std::string ss =
      "  - name: j\n    type: shadowsocks\n    listen: 127.0.0.1\n    cipher: aes-128-gcm\n    password: p\n";
  // Nothing has to answer on this dest, because the cases are expected to fail on their settings.
  const std::string layer =
      "    jls-config: {enable: true, users: [{username: u, password: p}], dest: '127.0.0.1:9'}\n";
  // A dest that is written but empty and a dest that is left out give different errors: the first
  // comes back as a "jls:" message, the second as an unset field named by its key. The trojan
  // cases without a certificate also show that a disabled layer does not count as protection.
  struct Case {
    std::string doc, error;
  } cases[] = {
      {trojan + cert + layer, "security modes are mutually exclusive: certificate, jls"},
      {vmess + cert + layer, "security modes are mutually exclusive: certificate, jls"},
      {ss + "    shadow-tls: {enable: true, version: 3, password: x, handshake: {dest: '127.0.0.1:9'}}\n" + layer,
       "security modes are mutually exclusive: shadow-tls, jls"},
      {trojan + "    jls-config: {enable: true, users: [{username: u, password: p}], dest: ''}\n",
       "jls: dest is required"},
      {ss + "    jls-config: {enable: true, users: [{username: u, password: p}]}\n",
       "'jls-config' has unset fields: dest"},
      // A switched-off layer is no security at all.
      {trojan + "    jls-config: {enable: false, users: [], dest: '127.0.0.1:9'}\n",
       "disallow using Trojan without any certificates/shadow-tls/res-tls/jls/reality/ss/allow-insecure config"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ListenError(c.doc, "j"), c.error) << c.doc;
    // A refused entry must not stay registered; the next case uses the name j again.
    EXPECT_TRUE(listener::InboundListeners().empty());
  }
}

// One typed inbound behind the layer and the outbound entry (with its JLS password left as
// "{pw}") that is its client.
struct JLSKind {
  const char* name;
  std::string listener;  // the entry's own keys
  // A format template, not finished YAML: {port} and {pw} are filled in for each password, and
  // doubled braces turn into the single braces of a YAML map.
  std::string outbound;
};

// Runs each kind through the same steps: apply the listener, see the real site as a stranger, then
// fetch from the origin with the right password and with a wrong one.
TEST_F(JLSInboundTest, OurOutboundsGetThroughAndOthersMeetTheSite) {
  if (!zelk::testing::HaveProgram("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
  tls::testing::TestPki pki;
  const tls::testing::TestCert& leaf = pki.Leaf("P-256");
  auto [certFile, keyFile] = pki.Files(leaf, "jls-inbound-site");
  // With -www the server answers an HTTP request with a status page that mentions s_server, which
  // is the text looked for in curl's output below.
  zelk::testing::OpensslServer site({"-www", "-cert", certFile, "-key", keyFile});
  ASSERT_NE(site.Port(), 0);

  // A plain string that is not formatted here, so its doubled braces and {pw} survive until the
  // template is filled in the password loop.
  const std::string jlsOpts = "jls-opts: {{username: ju, password: {pw}}}";
  // The vmess and vless templates go through the formatter twice, the first time for the uuid.
  // Four braces therefore become two and then one, and {{port}} becomes {port} and then the
  // number. The shared JLS options are appended after the first pass, so they need only the
  // doubling for the second.
  const JLSKind kinds[] = {
      {"trojan", "type: trojan, users: [{password: tro}]",
       "{{name: o, type: trojan, server: 127.0.0.1, port: {port}, password: tro, sni: site.test, " + jlsOpts + "}}"},
      {"vmess", fmt::format("type: vmess, users: [{{username: u, uuid: {}}}]", kJLSUUID),
       fmt::format("{{{{name: o, type: vmess, server: 127.0.0.1, port: {{port}}, uuid: {}, alterId: 0, cipher: auto, "
                   "tls: true, servername: site.test, ",
                   kJLSUUID) +
           jlsOpts + "}}"},
      {"vless", fmt::format("type: vless, users: [{{username: u, uuid: {}}}]", kJLSUUID),
       fmt::format(
           "{{{{name: o, type: vless, server: 127.0.0.1, port: {{port}}, uuid: {}, tls: true, servername: site.test, ",
           kJLSUUID) +
           jlsOpts + "}}"},
      {"shadowsocks", "type: shadowsocks, cipher: aes-128-gcm, password: ss-pass, udp: false",
       "{{name: o, type: ss, server: 127.0.0.1, port: {port}, cipher: aes-128-gcm, password: ss-pass, plugin: jls, "
       "plugin-opts: {{host: site.test, username: ju, password: {pw}}}}}"},
      {"snell", "type: snell, psk: sn-key",
       "{{name: o, type: snell, server: 127.0.0.1, port: {port}, psk: sn-key, version: 4, "
       "obfs-opts: {{mode: jls, host: site.test, username: ju, password: {pw}}}}}"},
      {"anytls", "type: anytls, users: {a: any-pass}",
       "{{name: o, type: anytls, server: 127.0.0.1, port: {port}, password: any-pass, sni: site.test, " + jlsOpts +
           "}}"},
  };
  const std::string leafPEM = leaf.CertPEM();
  for (const JLSKind& k : kinds) {
    SCOPED_TRACE(k.name);
    // The port is chosen up front because the listener entry, the curl and openssl commands and
    // the outbound entry all have to name it.
    const int port = zelk::testing::FreeLoopbackPort();
    // The name j is used for each kind, so applying this document replaces the previous kind's
    // listener. The kind's own keys go in as a format argument, which is not parsed again, so
    // their braces are written singly.
    Apply(
        fmt::format("listeners: [{{name: j, listen: 127.0.0.1, port: {}, {}, jls-config: {{enable: true, "
                    "users: [{{username: ju, password: jls-pass}}], sni: site.test, dest: '127.0.0.1:{}'}}}}]",
                    port, k.listener, site.Port()));
    ASSERT_FALSE(AddressOf("j").empty());
    const std::string addr = "127.0.0.1:" + std::to_string(port);

    // Whoever is not a JLS user speaks to the site itself.
    auto r = Curl("-k --resolve site.test:" + std::to_string(port) +
                  ":127.0.0.1 https://site.test:" + std::to_string(port) + "/");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("s_server"), std::string::npos) << r.out;
    // Finding the site's leaf certificate in the -showcerts output shows that the handshake came
    // from the site itself and not from a certificate of the listener. Reading from /dev/null lets
    // s_client finish instead of waiting for input.
    EXPECT_NE(zelk::testing::CommandOutput("openssl s_client -connect " + addr +
                                           " -servername site.test -showcerts </dev/null 2>/dev/null")
                  .find(leafPEM),
              std::string::npos);

    // Both passwords meet the same running listener, so the password is the one difference between
    // the two rounds.
    for (const char* password : {"jls-pass", "wrong-pass"}) {
      SCOPED_TRACE(password);
      // The template is picked at run time, so it cannot be checked at compile time and needs
      // fmt::runtime. For the first round {pw} becomes jls-pass.
      const std::string entry = fmt::format(fmt::runtime(k.outbound), fmt::arg("port", port), fmt::arg("pw", password));
      // A path of its own for each kind ties the answer to this fetch: for trojan the origin has
      // to return "origin:/trojan".
      const std::string path = std::string("/") + k.name;
      std::string got;
      // Each kind has its own option type and constructor, which are template and function
      // arguments, hence a chain of tests and not a table. One side is made a std::string so that
      // the text is compared and not the pointers. A kind without a branch would leave got empty
      // and fail the right-password check.
      if (k.name == std::string("trojan"))
        got = FetchThroughOutbound<outbound::TrojanOption>(rig_, entry, &outbound::NewTrojan, origin_.Port(), path);
      if (k.name == std::string("vmess"))
        got = FetchThroughOutbound<outbound::VmessOption>(rig_, entry, &outbound::NewVmess, origin_.Port(), path);
      if (k.name == std::string("vless")) {
        got = FetchThroughOutbound<outbound::vless::VlessOption>(rig_, entry, &outbound::vless::NewVless,
                                                                 origin_.Port(), path);
      }
      if (k.name == std::string("shadowsocks")) {
        got = FetchThroughOutbound<outbound::shadowsocks::ShadowSocksOption>(
            rig_, entry, &outbound::shadowsocks::NewShadowSocks, origin_.Port(), path);
      }
      if (k.name == std::string("snell"))
        got = FetchThroughOutbound<outbound::SnellOption>(rig_, entry, &outbound::NewSnell, origin_.Port(), path);
      if (k.name == std::string("anytls"))
        got = FetchThroughOutbound<outbound::AnyTLSOption>(rig_, entry, &outbound::NewAnyTLS, origin_.Port(), path);
      if (std::string(password) == "jls-pass") {
        EXPECT_EQ(got, "origin:" + path) << entry;
        // These two take the JLS user as the connection's user.
        Origin held(rig_.Executor());
        // The shadowsocks and snell listener entries carry a shared password or psk and no user
        // name, so "ju" can only have come from the JLS layer.
        if (k.name == std::string("shadowsocks")) {
          EXPECT_EQ(InUserThrough(rig_,
                                  OutboundOf<outbound::shadowsocks::ShadowSocksOption>(
                                      entry, &outbound::shadowsocks::NewShadowSocks),
                                  held.Port()),
                    "ju");
        }
        if (k.name == std::string("snell")) {
          EXPECT_EQ(InUserThrough(rig_, OutboundOf<outbound::SnellOption>(entry, &outbound::NewSnell), held.Port()),
                    "ju");
        }
      } else {
        // How the wrong password fails is left open: an empty result or the site's content would
        // both pass, as long as the origin's answer does not come back.
        EXPECT_NE(got, "origin:" + path) << entry;
      }
    }
  }
}

}  // namespace
}  // namespace zelk::listener::typed
