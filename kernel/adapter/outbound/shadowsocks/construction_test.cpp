/*
 * Builds Shadowsocks adapters from JSON entries without dialling and checks the error text or the
 * settings they end up with. BuildFromJson is the path all tests share: it pastes extra keys into
 * a base entry, decodes it and constructs the adapter. The table covers entries that build or are
 * refused, and the single tests read a built adapter for its record, its plugin defaults and the
 * values passed on from the entry to the plugin.
 */
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/shadowsocks/plugin.h"
#include "kernel/adapter/outbound/shadowsocks/shadowsocks.h"
#include "kernel/common/structure/decoder.h"

namespace zelk::outbound::shadowsocks {
namespace {

// The entry decoded as the proxy parser does, then built.
Result<std::shared_ptr<ShadowSocks>> BuildFromJson(const std::string& extra) {
  // The extra text goes before the closing brace, so it is empty or begins with a comma. It may
  // repeat a key of the base entry, and the tests rely on the later one winning: "cipher":"none"
  // replaces aes-128-gcm, and "server":"::1" replaces 1.2.3.4.
  auto doc = structure::ParseJson(
      R"({"name":"ss","type":"ss","server":"1.2.3.4","port":8388,"password":"pw","cipher":"aes-128-gcm")" + extra +
      "}");
  // Parse and decode errors come back the same way as construction errors, so a test sees
  // whichever stage failed first.
  if (!doc) return Fail(doc.error());
  ShadowSocksOption option;
  if (auto r = structure::ProxyDecoder().Decode(*doc, &option); !r) return Fail(r.error());
  return NewShadowSocks(std::move(option));
}

// One entry and its outcome.
struct ConstructionCase {
  // Becomes part of the gtest name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  // Keys added to the base entry, with their leading comma.
  std::string extra;
  std::string error;  // empty: builds
};

class Construction : public ::testing::TestWithParam<ConstructionCase> {};

// Covers both outcomes in one body; a case with no error text has to build.
TEST_P(Construction, BuildsOrFailsWithItsText) {
  const auto& c = GetParam();
  auto ss = BuildFromJson(c.extra);
  if (c.error.empty()) {
    ASSERT_TRUE(ss) << ss.error().Message();
  } else {
    ASSERT_FALSE(ss);
    // Compares the full text, with the server address in front, so a change of wording shows up
    // here.
    EXPECT_EQ(ss.error().Message(), c.error);
  }
}

// Some rows pin less obvious rules. An obfs entry without a mode gets as far as the mode check and
// reports an empty one, while v2ray-plugin and gost-plugin fail earlier with an unset field.
// Several unset fields are listed in alphabetical order. An unknown plugin name builds as if no
// plugin were given. The udp-over-tcp version is checked even when that feature is off, and the
// text "2" is accepted as a number.
const ConstructionCase kConstructionCases[] = {
    {"PlainAead", "", ""},
    {"NoneMethod", R"(,"cipher":"none")", ""},
    {"StreamMethod", R"(,"cipher":"chacha20-ietf")", ""},
    {"UnknownMethod", R"(,"cipher":"foo")", "ss 1.2.3.4:8388 cipher: foo initialize error: unknown method: foo"},
    {"MethodNamesAreCaseSensitive", R"(,"cipher":"AES-128-GCM")",
     "ss 1.2.3.4:8388 cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM"},
    {"AegisMethod", R"(,"cipher":"aegis-128l")", ""},
    {"Aez384Method", R"(,"cipher":"aez-384")", ""},
    {"ObfsWithoutMode", R"(,"plugin":"obfs","plugin-opts":{"host":"a.test"})", "ss 1.2.3.4:8388 obfs mode error: "},
    {"ObfsBadMode", R"(,"plugin":"obfs","plugin-opts":{"mode":"quic"})", "ss 1.2.3.4:8388 obfs mode error: quic"},
    {"ObfsOptsNotAMap", R"(,"plugin":"obfs","plugin-opts":"x")",
     "ss 1.2.3.4:8388 initialize obfs error: '' expected a map, got 'string'"},
    {"ObfsHttp", R"(,"plugin":"obfs","plugin-opts":{"mode":"http"})", ""},
    {"V2rayWithoutMode", R"(,"plugin":"v2ray-plugin","plugin-opts":{})",
     "ss 1.2.3.4:8388 initialize v2ray-plugin error: '' has unset fields: mode"},
    {"V2rayBadMode", R"(,"plugin":"v2ray-plugin","plugin-opts":{"mode":"grpc"})",
     "ss 1.2.3.4:8388 obfs mode error: grpc"},
    {"V2rayBadEch",
     R"(,"plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket","tls":true,"ech-opts":{"enable":true,"config":"!!"}})",
     "ss 1.2.3.4:8388 initialize v2ray-plugin error: base64 decode ech config string failed: illegal base64 data at "
     "input byte 0"},
    {"GostBadMode", R"(,"plugin":"gost-plugin","plugin-opts":{"mode":"ws"})", "ss 1.2.3.4:8388 obfs mode error: ws"},
    {"GostWithoutMode", R"(,"plugin":"gost-plugin")",
     "ss 1.2.3.4:8388 initialize gost-plugin error: '' has unset fields: mode"},
    {"RestlsMissingKeys", R"(,"plugin":"restls","plugin-opts":{"host":"a.test"})",
     "ss 1.2.3.4:8388 initialize restls-plugin error: '' has unset fields: password, version-hint"},
    {"JlsMissingKeys", R"(,"plugin":"jls","plugin-opts":{"alpn":["h2"]})",
     "ss 1.2.3.4:8388 initialize jls-plugin error: '' has unset fields: host, password, username"},
    {"Jls", R"(,"plugin":"jls","plugin-opts":{"host":"a.test","username":"u","password":"p"})", ""},
    {"ShadowTls", R"(,"plugin":"shadow-tls","plugin-opts":{"host":"a.test","password":"p"})", ""},
    {"ShadowTlsMissingHost", R"(,"plugin":"shadow-tls","plugin-opts":{})",
     "ss 1.2.3.4:8388 initialize shadow-tls-plugin error: '' has unset fields: host"},
    {"Kcptun", R"(,"plugin":"kcptun","plugin-opts":{"mode":"fast","crypt":"salsa20","conn":2})", ""},
    {"KcptunOptsNotAMap", R"(,"plugin":"kcptun","plugin-opts":"x")",
     "ss 1.2.3.4:8388 initialize kcptun-plugin error: '' expected a map, got 'string'"},
    {"UnknownPluginIsNoPlugin", R"(,"plugin":"simple-obfs","plugin-opts":{"mode":"tls"})", ""},
    {"UotVersionCheckedWithUotOff", R"(,"udp-over-tcp-version":3)",
     "ss 1.2.3.4:8388 unknown udp over tcp protocol version: 3"},
    {"UotVersionAsText", R"(,"udp-over-tcp":true,"udp-over-tcp-version":"2")", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, Construction, ::testing::ValuesIn(kConstructionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks what the adapter reports about itself, and that "udp" and "udp-over-tcp" are separate
// switches.
TEST(ShadowsocksConstruction, AdapterRecord) {
  auto ss = BuildFromJson(R"(,"server":"::1","udp":true,"dialer-proxy":"other")");
  ASSERT_TRUE(ss) << ss.error().Message();
  // An IPv6 address gets brackets, so that its colons stay apart from the port's.
  EXPECT_EQ((*ss)->Addr(), "[::1]:8388");
  EXPECT_EQ((*ss)->Name(), "ss");
  EXPECT_EQ((*ss)->Type(), api::AdapterType::Shadowsocks);
  EXPECT_TRUE((*ss)->SupportUDP());
  // "udp":true alone does not turn on UDP over TCP; the second entry below asks for that by its
  // own key.
  EXPECT_FALSE((*ss)->SupportUOT());
  EXPECT_EQ((*ss)->ProxyInfo().DialerProxy, "other");
  EXPECT_FALSE((*ss)->ProxyInfo().XUDP);
  EXPECT_EQ((*ss)->Option().UDPOverTCPVersion, 1);  // absent means 1
  EXPECT_EQ((*ss)->PluginSettings().obfsMode, "");

  auto uot = BuildFromJson(R"(,"udp-over-tcp":true)");
  ASSERT_TRUE(uot);
  EXPECT_TRUE((*uot)->SupportUOT());
}

// The kcptun plugin carries UDP inside its streams, whatever "udp-over-tcp" says.
TEST(ShadowsocksConstruction, KcptunTurnsUdpOverTcpOn) {
  // The entry says false outright, and gives no plugin-opts, so the plugin has to build from its
  // defaults alone.
  auto ss = BuildFromJson(R"(,"plugin":"kcptun","udp-over-tcp":false)");
  ASSERT_TRUE(ss) << ss.error().Message();
  EXPECT_EQ((*ss)->PluginSettings().obfsMode, "kcptun");
  // The client exists as soon as the adapter is built, before any dial.
  EXPECT_TRUE((*ss)->PluginSettings().kcptunClient);
  EXPECT_TRUE((*ss)->SupportUOT());
  // Closing has to succeed even though no connection was ever opened.
  EXPECT_TRUE((*ss)->Close().has_value());
}

// Takes the plugins one after another: defaults for absent keys, how keys and loosely typed values
// are matched, and which settings of the entry reach the plugin.
TEST(ShadowsocksConstruction, PluginDefaultsAndKeysAsWritten) {
  auto obfs = BuildFromJson(R"(,"plugin":"obfs","plugin-opts":{"MODE":"tls"})");  // case-blind match
  ASSERT_TRUE(obfs) << obfs.error().Message();
  EXPECT_EQ((*obfs)->PluginSettings().obfsMode, "tls");
  // The entry names no host, so the default stands in for it.
  EXPECT_EQ((*obfs)->PluginSettings().obfsOption->Host, kDefaultObfsHost);

  // "skip_cert_verify" is not "skip-cert-verify": plugin keys are not rewritten.
  auto v2 = BuildFromJson(
      R"(,"plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket","tls":1,"skip_cert_verify":true,"path":"/p","headers":{"Host":"h.test"}})");
  ASSERT_TRUE(v2) << v2.error().Message();
  // Refers into the adapter held by v2, so it is valid only while v2 lives.
  const auto& o = *(*v2)->PluginSettings().v2rayOption;
  EXPECT_EQ((*v2)->PluginSettings().obfsMode, "websocket");
  // The entry gives the number 1, which is accepted as true.
  EXPECT_TRUE(o.TLS);
  EXPECT_FALSE(o.SkipCertVerify);
  EXPECT_TRUE(o.Mux);  // on unless turned off
  EXPECT_EQ(o.Host, kDefaultObfsHost);
  EXPECT_EQ(o.Path, "/p");
  EXPECT_EQ(o.Headers.at("Host"), "h.test");

  // The counterpart with the key spelled as expected: now the setting is taken, again from a 1. It
  // also turns off mux, which is on by default.
  auto v2skip = BuildFromJson(
      R"(,"plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket","tls":true,"skip-cert-verify":1,"mux":false,"v2ray-http-upgrade":true})");
  ASSERT_TRUE(v2skip) << v2skip.error().Message();
  EXPECT_TRUE((*v2skip)->PluginSettings().v2rayOption->SkipCertVerify);
  EXPECT_FALSE((*v2skip)->PluginSettings().v2rayOption->Mux);
  EXPECT_TRUE((*v2skip)->PluginSettings().v2rayOption->V2rayHttpUpgrade);

  // Without "tls" the TLS settings are not taken.
  auto plain = BuildFromJson(
      R"(,"plugin":"gost-plugin","plugin-opts":{"mode":"websocket","skip-cert-verify":true,"fingerprint":"ab"})");
  ASSERT_TRUE(plain) << plain.error().Message();
  // The key is spelled correctly here, so only the absent "tls" can explain the false.
  EXPECT_FALSE((*plain)->PluginSettings().gostOption->SkipCertVerify);
  EXPECT_EQ((*plain)->PluginSettings().gostOption->Fingerprint, "");

  auto stls = BuildFromJson(
      R"(,"client-fingerprint":"chrome","plugin":"shadow-tls","plugin-opts":{"host":"s.test","password":"p","skip-cert-verify":1})");
  ASSERT_TRUE(stls) << stls.error().Message();
  const auto& st = *(*stls)->PluginSettings().shadowTLSOption;
  EXPECT_EQ((*stls)->PluginSettings().obfsMode, "shadow-tls");
  EXPECT_EQ(st.Version, 2);  // absent means 2
  EXPECT_EQ(st.ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(st.Host, "s.test");
  // Given on the entry itself, not in plugin-opts, so the build has to pass it on to the plugin.
  EXPECT_EQ(st.ClientFingerprint, "chrome");
  EXPECT_TRUE(st.SkipCertVerify);
  // A given ALPN list replaces the default pair and is not added to it. The entry also has no
  // password and still builds.
  auto stlsAlpn =
      BuildFromJson(R"(,"plugin":"shadow-tls","plugin-opts":{"host":"s.test","version":3,"alpn":["http/1.1"]})");
  ASSERT_TRUE(stlsAlpn) << stlsAlpn.error().Message();
  EXPECT_EQ((*stlsAlpn)->PluginSettings().shadowTLSOption->Version, 3);
  EXPECT_EQ((*stlsAlpn)->PluginSettings().shadowTLSOption->ALPN, (std::vector<std::string>{"http/1.1"}));

  // Here the plugin options become a ready Restls configuration, so the values are checked under
  // that type's names.
  auto restls = BuildFromJson(
      R"(,"client-fingerprint":"firefox","plugin":"restls","plugin-opts":{"host":"r.test","password":"p","version-hint":"tls13","skip-cert-verify":true})");
  ASSERT_TRUE(restls) << restls.error().Message();
  // The plugin's "host" ends up as the server name of the TLS handshake.
  EXPECT_EQ((*restls)->PluginSettings().restlsConfig->ServerName, "r.test");
  EXPECT_EQ((*restls)->PluginSettings().restlsConfig->ClientFingerprint, "firefox");
  // Carried over from "skip-cert-verify".
  EXPECT_TRUE((*restls)->PluginSettings().restlsConfig->InsecureSkipVerify);
}

}  // namespace
}  // namespace zelk::outbound::shadowsocks
