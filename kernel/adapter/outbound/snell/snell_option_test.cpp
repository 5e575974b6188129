/*
 * Checks how a Snell outbound is built from a YAML proxy entry; nothing is dialed. Three tests
 * write the entry as text, decode it into a SnellOption and hand that to NewSnell, then read back
 * the accessors and Plan() or compare the error text. The last test goes through
 * adapter::ParseProxy instead, so the entry's type key takes part as well.
 */
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/snell/snell.h"
#include "kernel/adapter/parser.h"
#include "kernel/transport/jls/client.h"
#include "kernel/transport/restls/restls.h"
#include "kernel/transport/shadowtls/client.h"

namespace zelk::outbound {
namespace {

// Stops at the first of three failures: text that is not a YAML map gives "bad yaml", while errors
// of the decoder and of NewSnell pass through unchanged, which lets the tests compare their
// wording.
Result<std::shared_ptr<Snell>> BuildSnellEntry(std::string_view yaml) {
  auto v = structure::ParseYaml(yaml);
  if (!v || !v->IsMap()) return Fail(Error("bad yaml"));
  SnellOption option;
  if (auto r = structure::ProxyDecoder().Decode(*v, &option); !r) return Fail(r.error());
  return NewSnell(std::move(option));
}

// Left without its closing brace: SnellEntry appends the extra keys and then "}". Extra keys must
// start with a comma, as in ", version: 4", or be empty.
constexpr const char* kSnellBase = "{name: s, server: 127.0.0.1, port: 443, psk: key";

std::string SnellEntry(std::string_view rest) { return std::string(kSnellBase) + std::string(rest) + "}"; }

TEST(SnellOutboundOption, VersionReuseAndUDP) {
  struct Case {
    const char* rest;
    int version;
    bool reuse;
    bool udp;
  };
  // A missing version and 0 both become 1, and 5 is lowered to 4. Reuse is not simply the key's
  // value: version 2 reports true even with reuse: false, version 3 reports false even with reuse:
  // true, and version 4 follows the key.
  const Case cases[] = {
      {"", 1, false, false},
      {", version: 0", 1, false, false},
      {", version: 5, reuse: true", 4, true, false},
      {", version: 2", 2, true, false},
      {", version: 2, reuse: false", 2, true, false},
      {", version: 3, reuse: true, udp: true", 3, false, true},
      {", version: 4", 4, false, false},
      {", version: 4, reuse: true, udp: true", 4, true, true},
  };
  for (const auto& c : cases) {
    auto s = BuildSnellEntry(SnellEntry(c.rest));
    ASSERT_TRUE(s) << c.rest << ": " << s.error().Message();
    EXPECT_EQ((*s)->Version(), c.version) << c.rest;
    EXPECT_EQ((*s)->Reuse(), c.reuse) << c.rest;
    EXPECT_EQ((*s)->SupportUDP(), c.udp) << c.rest;
    // Holds in every row, including those where SupportUDP() is false.
    EXPECT_TRUE((*s)->SupportUOT());
    EXPECT_EQ((*s)->Type(), api::AdapterType::Snell);
    EXPECT_EQ((*s)->Addr(), "127.0.0.1:443");
  }
}

TEST(SnellOutboundOption, RefusedEntries) {
  struct Case {
    const char* rest;
    const char* error;
  };
  // The version is judged before UDP, so version 6 with udp: true reports the version error. Zero
  // builds as version 1, but -1 is refused. Plugin errors carry the server address and the
  // plugin's name; a script length of 50 fails for lying below the minimum of 64.
  const Case cases[] = {
      {", version: 1, udp: true", "snell version 1 not support UDP"},
      {", udp: true", "snell version 1 not support UDP"},
      {", version: 2, udp: true", "snell version 2 not support UDP"},
      {", version: 6", "snell version error: 6"},
      {", version: 6, udp: true", "snell version error: 6"},
      {", version: -1", "snell version error: -1"},
      {", obfs-opts: {mode: websocket}", "snell 127.0.0.1:443 obfs mode error: websocket"},
      {", obfs-opts: {mode: [tls]}",
       "snell 127.0.0.1:443 initialize obfs error: 'mode' expected type 'string', got unconvertible type 'list'"},
      {", obfs-opts: {mode: shadow-tls}",
       "snell 127.0.0.1:443 initialize shadow-tls-plugin error: '' has unset fields: host"},
      {", obfs-opts: {mode: shadow-tls, host: a.example, version: 4}",
       "snell 127.0.0.1:443 initialize shadow-tls-plugin error: shadow-tls: unknown protocol version: 4"},
      {", obfs-opts: {mode: restls, host: a.example, password: p, version-hint: tls14}",
       "snell 127.0.0.1:443 initialize restls-plugin error: invalid version hint: should be either tls12 or tls13"},
      {", obfs-opts: {mode: restls, host: a.example, password: p, version-hint: tls13, restls-script: '50'}",
       "snell 127.0.0.1:443 initialize restls-plugin error: restls script: step 1: length 50 is out of range "
       "(64-16384)"},
      {", obfs-opts: {mode: restls, host: a.example}",
       "snell 127.0.0.1:443 initialize restls-plugin error: '' has unset fields: password, version-hint"},
      {", obfs-opts: {mode: jls, host: a.example, password: p}",
       "snell 127.0.0.1:443 initialize jls-plugin error: '' has unset fields: username"},
  };
  for (const auto& c : cases) {
    auto s = BuildSnellEntry(SnellEntry(c.rest));
    ASSERT_FALSE(s) << c.rest;
    EXPECT_EQ(s.error().Message(), c.error) << c.rest;
  }
  // kSnellBase already holds a psk, so this entry is spelled out in full. The message has no
  // "snell host:port" prefix, unlike the plugin errors above.
  auto missing = BuildSnellEntry("{name: s, server: h, port: 1}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "'' has unset fields: psk");
}

TEST(SnellOutboundOption, CamouflageSettings) {
  auto plain = BuildSnellEntry(SnellEntry(""));
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->Plan().obfs.Mode, "");
  // Plugin keys are read case-blind but never with "_" for "-".
  auto tls = BuildSnellEntry(SnellEntry(", obfs-opts: {MODE: tls}"));
  ASSERT_TRUE(tls);
  EXPECT_EQ((*tls)->Plan().obfs.Mode, "tls");
  // The entry gives no host, so the default fills in; the http entry below shows a given host
  // replacing it.
  EXPECT_EQ((*tls)->Plan().obfs.Host, kSnellObfsDefaultHost);
  auto http = BuildSnellEntry(SnellEntry(", obfs-opts: {mode: http, host: cdn.example}"));
  ASSERT_TRUE(http);
  EXPECT_EQ((*http)->Plan().obfs.Host, "cdn.example");
  EXPECT_EQ((*http)->Plan().port, "443");
  auto jls =
      BuildSnellEntry(SnellEntry(", client-fingerprint: chrome, obfs-opts: {mode: jls, host: a.example, "
                                 "username: u, password: p}"));
  ASSERT_TRUE(jls) << jls.error().Message();
  ASSERT_TRUE((*jls)->Plan().jls);
  // client-fingerprint sits at the top level of the entry, outside obfs-opts, yet must reach the
  // plugin's own settings.
  EXPECT_EQ((*jls)->Plan().jls->ClientFingerprint, "chrome");
  auto stls =
      BuildSnellEntry(SnellEntry(", client-fingerprint: firefox, obfs-opts: {mode: shadow-tls, host: a.example, "
                                 "password: p, version: 3}"));
  ASSERT_TRUE(stls) << stls.error().Message();
  ASSERT_TRUE((*stls)->Plan().shadowTLS);
  EXPECT_EQ((*stls)->Plan().shadowTLS->Version, 3);
  EXPECT_EQ((*stls)->Plan().shadowTLS->ClientFingerprint, "firefox");
  // The entry names no ALPN, so this is the default list.
  EXPECT_EQ((*stls)->Plan().shadowTLS->ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
  auto rtls =
      BuildSnellEntry(SnellEntry(", obfs-opts: {mode: restls, host: a.example, password: p, "
                                 "version-hint: TLS12, force-tls12: true, skip-cert-verify: true}"));
  ASSERT_TRUE(rtls) << rtls.error().Message();
  ASSERT_TRUE((*rtls)->Plan().restls);
  EXPECT_TRUE((*rtls)->Plan().restls->ForceTLS12);
  EXPECT_TRUE((*rtls)->Plan().restls->InsecureSkipVerify);
  // Written as TLS12 in the entry: the hint is accepted in upper case and stored in lower case.
  EXPECT_EQ((*rtls)->Plan().restls->VersionHint, "tls12");
  auto v6 = BuildSnellEntry("{name: s, server: '::1', port: 8, psk: k}");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->Addr(), "[::1]:8");
  EXPECT_EQ((*v6)->Plan().psk.size(), 1u);
}

TEST(SnellOutboundOption, ParserBuildsIt) {
  auto v = structure::ParseYaml(
      "{type: snell, name: s, server: h.example, port: 1, psk: k, version: 3, "
      "dialer-proxy: other}");
  ASSERT_TRUE(v);
  auto proxy = adapter::ParseProxy(v->AsMap());
  ASSERT_TRUE(proxy) << proxy.error().Message();
  EXPECT_EQ((*proxy)->Type(), api::AdapterType::Snell);
  // Just the name is carried: no proxy called "other" exists in this test, and parsing still
  // succeeds.
  EXPECT_EQ((*proxy)->ProxyInfo().DialerProxy, "other");
}

}  // namespace
}  // namespace zelk::outbound
