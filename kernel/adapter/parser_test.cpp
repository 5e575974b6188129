/*
 * Runs ParseProxy on small entries and checks either the exact error text or the properties of the
 * finished proxy. Most entries are written as inline YAML and go through Entry, while the checks
 * for required fields build the map directly. The tables pair an entry with its expected outcome
 * and print the entry on failure, so a broken row can be found without a debugger.
 */
#include "kernel/adapter/parser.h"

#include <gtest/gtest.h>

#include "kernel/adapter/proxy.h"

namespace zelk::adapter {
namespace {

// Returns an empty map when the text is not a YAML map, so the caller can go on while the failed
// expectation is recorded. EXPECT is used because the ASSERT macros need a function that returns
// void.
structure::Map Entry(std::string_view yaml) {
  auto v = structure::ParseYaml(yaml);
  EXPECT_TRUE(v && v->IsMap()) << yaml;
  return v && v->IsMap() ? v->AsMap() : structure::Map{};
}

TEST(ParseProxy, RefusesEntriesWithTheirTexts) {
  struct Case {
    const char* entry;
    const char* error;
  };
  // The rows follow the order of the parse: no text type, then a type that differs from a known
  // one by case, then faults inside an otherwise known kind. A list where text is needed is
  // refused and not converted, and a bad multiplexing map fails an entry that is valid without it.
  const Case cases[] = {
      {"{name: a}", "missing type"},
      {"{name: a, type: 5}", "missing type"},
      {"{name: a, type: [direct]}", "missing type"},
      {"{name: a, type: SS}", "unsupport proxy type: SS"},
      {"{name: a, type: Direct}", "unsupport proxy type: Direct"},
      {"{name: a, type: hysteria, server: h, port: 1}", "invaild upload speed: "},
      {"{name: a, type: vmess, server: h, port: 1, uuid: u, alterId: 0, cipher: aes-256-gcm}",
       "vmess: unsupported security type: aes-256-gcm"},
      {"{type: direct}", "'' has unset fields: name"},
      {"{type: reject, name: [x]}", "'name' expected type 'string', got unconvertible type 'list'"},
      {"{type: direct, name: d, routing-mark: abc}",
       "cannot parse 'routing-mark' as int: parsing \"abc\": invalid syntax"},
      {"{type: direct, name: d, smux: {enabled: true, protocol: quic}}", "unknown protocol: quic"},
      {"{type: direct, name: d, smux: {enabled: [x]}}",
       "'enabled' expected type 'bool', got unconvertible type 'list'"},
      {"{type: rematch, name: r}", "rematch r requires at least one of target-rematch-name or target-sub-rule"},
  };
  for (const auto& c : cases) {
    auto r = ParseProxy(Entry(c.entry));
    // Stops at the first entry that is accepted, since there would be no error to read on the next
    // line.
    ASSERT_FALSE(r) << c.entry;
    EXPECT_EQ(r.error().Message(), c.error) << c.entry;
  }
}

// These entries carry just a type and a name. A complaint about unset fields therefore proves that
// the name was found and its decoder ran, because an unknown name is refused earlier with another
// text.
TEST(ParseProxy, EveryProtocolNameIsKnown) {
  // Every kind reaches its own record's decoder; an unknown one is refused by name.
  auto unknown = ParseProxy(structure::Map{{"type", "carrier-pigeon"}, {"name", "p"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unsupport proxy type: carrier-pigeon");
  auto zerotier = ParseProxy(structure::Map{{"type", "zerotier"}, {"name", "p"}});
  ASSERT_FALSE(zerotier);
  EXPECT_EQ(zerotier.error().Message(), "'' has unset fields: network");
  // With server and port added, the same kind gets past this error and fails on its upload speed,
  // as the table above shows.
  auto hysteria = ParseProxy(structure::Map{{"type", "hysteria"}, {"name", "p"}});
  ASSERT_FALSE(hysteria);
  EXPECT_EQ(hysteria.error().Message(), "'' has unset fields: port, server");
  // The missing fields are all reported at once and in alphabetical order, so a new required field
  // changes this text.
  auto ss = ParseProxy(structure::Map{{"type", "ss"}, {"name", "p"}});
  ASSERT_FALSE(ss);
  EXPECT_EQ(ss.error().Message(), "'' has unset fields: cipher, password, port, server");
  auto anytls = ParseProxy(structure::Map{{"type", "anytls"}, {"name", "p"}});
  ASSERT_FALSE(anytls);
  EXPECT_EQ(anytls.error().Message(), "'' has unset fields: password, port, server");
  auto sudoku = ParseProxy(structure::Map{{"type", "sudoku"}, {"name", "p"}});
  ASSERT_FALSE(sudoku);
  EXPECT_EQ(sudoku.error().Message(), "'' has unset fields: key, port, server");
  // Unlike hysteria, this kind does not require a port.
  auto hysteria2 = ParseProxy(structure::Map{{"type", "hysteria2"}, {"name", "p"}});
  ASSERT_FALSE(hysteria2);
  EXPECT_EQ(hysteria2.error().Message(), "'' has unset fields: server");
  // The private key is the one field this kind cannot go without at decoding; a missing server is
  // not reported here.
  auto wireguard = ParseProxy(structure::Map{{"type", "wireguard"}, {"name", "p"}});
  ASSERT_FALSE(wireguard);
  EXPECT_EQ(wireguard.error().Message(), "'' has unset fields: private-key");
}

TEST(ParseProxy, BuildsSocks5AndHttp) {
  auto socks = ParseProxy(Entry("{type: socks5, name: s, server: 127.0.0.1, port: 1080, udp: true}"));
  ASSERT_TRUE(socks) << socks.error().Message();
  EXPECT_EQ((*socks)->Type(), api::AdapterType::Socks5);
  EXPECT_EQ((*socks)->Addr(), "127.0.0.1:1080");
  EXPECT_TRUE((*socks)->SupportUDP());
  // The address is quoted so that YAML reads its colons as text. An IPv6 host must come back in
  // brackets, or the port could not be told apart from it.
  auto http = ParseProxy(Entry("{type: http, name: h, server: '::1', port: 3128, headers: {X-A: b}}"));
  ASSERT_TRUE(http) << http.error().Message();
  EXPECT_EQ((*http)->Type(), api::AdapterType::Http);
  EXPECT_EQ((*http)->Addr(), "[::1]:3128");
  EXPECT_FALSE((*http)->SupportUDP());
  // A SHA-256 fingerprint has 32 bytes, or 64 hex digits, so the four digits here are too short.
  auto bad = ParseProxy(Entry("{type: socks5, name: s, server: h, port: 1, tls: true, fingerprint: abcd}"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "fingerprint string length error,need sha256 fingerprint");
}

TEST(ParseProxy, BuildsTheBuiltInKinds) {
  struct Case {
    const char* entry;
    api::AdapterType type;
    bool udp;
  };
  // Direct, reject, dns and rematch report UDP support without being asked. The vless and
  // gost-relay rows set the udp key, and the trojan and ssh rows leave it out and report none.
  const Case cases[] = {
      {"{type: direct, name: d}", api::AdapterType::Direct, true},
      {"{type: reject, name: r}", api::AdapterType::Reject, true},
      {"{type: dns, name: n}", api::AdapterType::Dns, true},
      {"{type: rematch, name: m, target-sub-rule: sub}", api::AdapterType::Rematch, true},
      {"{type: vless, name: v, server: 127.0.0.1, port: 443, uuid: u, udp: true}", api::AdapterType::Vless, true},
      {"{type: trojan, name: t, server: s.example, port: 443, password: p}", api::AdapterType::Trojan, false},
      {"{type: ssh, name: s, server: h, port: 22, username: u}", api::AdapterType::Ssh, false},
      {"{type: gost-relay, name: g, server: h, port: 1, udp: true}", api::AdapterType::GostRelay, true},
  };
  for (const auto& c : cases) {
    auto r = ParseProxy(Entry(c.entry));
    ASSERT_TRUE(r) << c.entry << ": " << r.error().Message();
    const auto& proxy = *r;
    EXPECT_EQ(proxy->Type(), c.type) << c.entry;
    // The entry is parsed a second time to get the expected name, so the table does not have to
    // repeat it.
    EXPECT_EQ(proxy->Name(), Entry(c.entry).Find("name")->AsString());
    EXPECT_EQ(proxy->SupportUDP(), c.udp) << c.entry;
    // Shows that the caller receives the outer proxy object and not a bare adapter.
    EXPECT_NE(std::dynamic_pointer_cast<Proxy>(proxy), nullptr) << c.entry;
    // A proxy that has not been tested counts as alive, so a group can choose it before the first
    // health check.
    EXPECT_TRUE(proxy->AliveForTestUrl("https://example.com/")) << c.entry;
    EXPECT_TRUE(proxy->DelayHistory().empty()) << c.entry;
  }
}

TEST(ParseProxy, OnlyAnEnabledSmuxMapMultiplexes) {
  struct Case {
    const char* entry;
    bool smux;
  };
  // The first four rows must all parse: a list, a plain true or a disabled map is not an error but
  // leaves multiplexing off. In the last row the number 1 is accepted as true, and max_streams is
  // written with an underscore.
  const Case cases[] = {
      {"{type: direct, name: d}", false},
      {"{type: direct, name: d, smux: [enabled]}", false},
      {"{type: direct, name: d, smux: true}", false},
      {"{type: direct, name: d, smux: {enabled: false, protocol: smux}}", false},
      {"{type: direct, name: d, smux: {enabled: true}}", true},
      {"{type: direct, name: d, smux: {enabled: 1, protocol: yamux, max_streams: 4}}", true},
  };
  for (const auto& c : cases) {
    auto r = ParseProxy(Entry(c.entry));
    ASSERT_TRUE(r) << c.entry << ": " << r.error().Message();
    EXPECT_EQ((*r)->ProxyInfo().SMUX, c.smux) << c.entry;
    // Wrapping must not hide the identity of the outbound inside, so name and type are checked for
    // both outcomes.
    EXPECT_EQ((*r)->Name(), "d");
    EXPECT_EQ((*r)->Type(), api::AdapterType::Direct);
  }
}

TEST(ParseProxy, KeysWithUnderscoresOrCapitalsAreRead) {
  // Both spellings must give the same values as the plain lower-case keys with hyphens. This
  // leniency covers keys; the value of type is still matched exactly.
  for (const char* entry : {"{type: direct, name: d, routing_mark: 7, interface_name: eth9}",
                            "{type: direct, name: d, ROUTING-MARK: 7, Interface-Name: eth9}"}) {
    auto r = ParseProxy(Entry(entry));
    ASSERT_TRUE(r) << entry << ": " << r.error().Message();
    EXPECT_EQ((*r)->ProxyInfo().RoutingMark, 7) << entry;
    EXPECT_EQ((*r)->ProxyInfo().Interface, "eth9") << entry;
  }
}

TEST(ParseProxy, TheProviderNameReachesAllButReject) {
  // The name comes from the caller's option and reaches the finished proxy through the option
  // record and the wrappers.
  auto direct = ParseProxy(Entry("{type: direct, name: d}"), {WithProviderName("sub")});
  ASSERT_TRUE(direct);
  EXPECT_EQ((*direct)->ProxyInfo().ProviderName, "sub");

  // A reject entry takes only its name: not its socket options, not the provider's name.
  auto reject = ParseProxy(Entry("{type: reject, name: r, routing-mark: 9, udp: false}"), {WithProviderName("sub")});
  ASSERT_TRUE(reject);
  EXPECT_EQ((*reject)->ProxyInfo().ProviderName, "");
  EXPECT_EQ((*reject)->ProxyInfo().RoutingMark, 0);
  // The entry says udp: false, yet support stays on, because that key is ignored as well.
  EXPECT_TRUE((*reject)->SupportUDP());
}

}  // namespace
}  // namespace zelk::adapter
