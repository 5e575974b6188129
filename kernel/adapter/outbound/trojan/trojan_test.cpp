// The Trojan constructor's own rules: the server name default, the Shadowsocks layer, the
// key of the password, and what the adapter reports.
#include "kernel/adapter/outbound/trojan/trojan.h"

#include <gtest/gtest.h>

#include "kernel/adapter/outbound/trojan/test_peers.h"

namespace zelk::outbound {
namespace {

// Each row appends its text to the same minimal entry and names the exact message expected, so a
// change of wording in the option checks shows up here as well as a change of rule.
TEST(TrojanOutbound, ConstructionTable) {
  struct Case {
    std::string extra;
    std::string error;  // empty: accepted
  };
  // The two rot13 rows differ in "enabled" alone: Init returns before it looks at the method of a
  // disabled layer, so an unknown cipher is refused in one and ignored in the other.
  const Case cases[] = {
      {"ss-opts: {enabled: true}", "empty password"},
      {"ss-opts: {enabled: true, password: p, method: rot13}", "cipher not supported"},
      {"ss-opts: {enabled: true, password: p}", ""},
      {"ss-opts: {enabled: false, method: rot13}", ""},
      {"ss-opts: {enabled: true, password: p, method: chacha20-ietf-poly1305}", ""},
      {"jls-opts: {password: p}", "jls: username is required"},
      {"shadow-tls-opts: {password: p}, jls-opts: {username: u, password: p}",
       "security modes are mutually exclusive: ShadowTLS, JLS"},
      {"network: h2", ""},
  };
  for (const auto& c : cases) {
    auto t = trojantest::TrojanFromYaml("{name: t, server: s.example, port: 443, password: x, " + c.extra + "}");
    if (c.error.empty()) {
      EXPECT_TRUE(t) << c.extra << ": " << t.error().Message();
    } else {
      // ASSERT stops the test here, because the next line reads the error and an accepted entry
      // has none.
      ASSERT_FALSE(t) << c.extra;
      EXPECT_EQ(t.error().Message(), c.error) << c.extra;
    }
  }
}

TEST(TrojanOutbound, ServerNameDefaultsToTheServerEverywhere) {
  auto t = trojantest::TrojanFromYaml("{name: t, server: s.example, port: 443, password: x, network: ws}");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->Option().SNI, "s.example");
  EXPECT_EQ((*t)->layers().TLSSettings(false).Host, "s.example");
  // Without a configured "alpn" the two paths differ: the plain TLS settings offer h2 and
  // http/1.1, the websocket plan below just http/1.1.
  EXPECT_EQ((*t)->layers().TLSSettings(false).NextProtos, (std::vector<std::string>{"h2", "http/1.1"}));
  auto plan = (*t)->layers().WebsocketSettings();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Config.Host, "s.example");
  EXPECT_EQ(plan->Config.TLSConfig->ServerName, "s.example");
  EXPECT_EQ(plan->Config.TLSConfig->NextProtos, (std::vector<std::string>{"http/1.1"}));

  // A configured "alpn" replaces the websocket default, and an explicit "sni" takes the place of
  // the server in Host.
  auto alpn = trojantest::TrojanFromYaml(
      "{name: t, server: s.example, port: 443, password: x, network: ws, alpn: [h2], sni: n.example}");
  ASSERT_TRUE(alpn);
  EXPECT_EQ((*alpn)->layers().WebsocketSettings()->Config.TLSConfig->NextProtos, (std::vector<std::string>{"h2"}));
  EXPECT_EQ((*alpn)->layers().WebsocketSettings()->Config.Host, "n.example");
}

TEST(TrojanOutbound, KeysAndReportedProperties) {
  auto t = trojantest::TrojanFromYaml(
      "{name: t, server: s.example, port: 443, password: '', udp: true, dialer-proxy: other,"
      " ss-opts: {enabled: true, password: p}}");
  ASSERT_TRUE(t) << t.error().Message();
  // A Trojan key is a SHA-224 digest in hex, 28 bytes as 56 characters, so the length is given
  // instead of relying on a terminator.
  EXPECT_EQ(std::string((*t)->HexPassword().data(), 56), "d1dc3ed5f1530ad89aa06a2c04209f7bf0e6bb755320e50f58352b4d");
  // The entry names no method; Init wrote the default back into the stored option.
  EXPECT_EQ((*t)->Option().SSOpts.Method, "AES-128-GCM");
  EXPECT_TRUE((*t)->HasShadowsocks());
  EXPECT_EQ((*t)->Type(), api::AdapterType::Trojan);
  EXPECT_EQ((*t)->Addr(), "s.example:443");
  EXPECT_TRUE((*t)->SupportUDP());
  EXPECT_TRUE((*t)->SupportUOT());
  EXPECT_FALSE((*t)->ProxyInfo().XUDP);
  EXPECT_EQ((*t)->ProxyInfo().DialerProxy, "other");
  EXPECT_TRUE((*t)->Close());

  // Leaving "password" out is refused by the decoder, as its field lacks kOmitEmpty, while the
  // empty but present one above is accepted.
  auto missing = trojantest::TrojanFromYaml("{name: t, server: s.example, port: 443}");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().ends_with("has unset fields: password")) << missing.error().Message();
}

}  // namespace
}  // namespace zelk::outbound
