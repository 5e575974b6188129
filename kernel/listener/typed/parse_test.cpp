/*
 * Checks listener parsing from YAML text to the stored option record, without starting a listener.
 * Entry and Parse turn a one-line entry into a Result, and OptionOf reaches the typed record
 * behind the generic config. The tests cover three things in turn: the exact messages of refused
 * entries, the values left by defaults and by differently spelled keys, and which differences make
 * two configs unequal.
 */
#include "kernel/listener/typed/parse.h"

#include <gtest/gtest.h>

#include "kernel/listener/typed/local.h"
#include "kernel/listener/typed/snell.h"
#include "kernel/listener/typed/tun.h"

namespace zelk::listener::typed {
namespace {

// The text must hold a map at its top level. The map is returned by value because the parsed
// document ends with this function.
structure::Map Entry(std::string_view yaml) {
  auto v = structure::ParseYaml(yaml);
  EXPECT_TRUE(v) << v.error().Message();
  return v->AsMap();
}

// The map is a temporary that is gone once this returns, so the checks below read what the
// listener itself stored.
Result<std::shared_ptr<api::InboundListener>> Parse(std::string_view yaml) { return ParseListener(Entry(yaml)); }

// Option must be the record type of the kind that was parsed. The cast is to a reference, so a
// wrong type throws std::bad_cast and fails the test instead of reading another record's fields.
template <class Option>
const Option& OptionOf(const std::shared_ptr<api::InboundListener>& l) {
  return dynamic_cast<const OptionConfig<Option>&>(*l->Config()).option();
}

// The first four messages come from ParseListener itself and the rest pass through Build
// unchanged. The quoted part is the path to the offending place: empty at the top level,
// `users[0]` for the first list element, `obfs-opts` for a nested map. Several missing keys are
// reported together in one message.
TEST(ParseListenerTest, RefusedEntries) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"{name: a}", "missing type"},
      {"{name: a, type: 1}", "missing type"},
      {"{name: a, type: HTTP}", "unsupport proxy type: HTTP"},
      {"{name: a, type: nope}", "unsupport proxy type: nope"},
      {"{name: a, type: trusttunnel}", "'' has unset fields: certificate, private-key"},
      {"{name: a, type: snell, psk: x, version: 6}", "snell inbound version 6 is not supported"},
      {"{name: a, type: snell, psk: x, version: -1}", "snell inbound version -1 is not supported"},
      {"{name: a, type: snell, psk: x, obfs-opts: {mode: tls}}", "'obfs-opts' has unset fields: host"},
      {"{name: a, type: shadowquic}", "'' has unset fields: jls-upstream"},
      {"{name: a, type: shadowquic, jls-upstream: {sni: x}}", "'jls-upstream' has unset fields: addr"},
      {"{name: a, type: hysteria2}", "'' has unset fields: certificate, private-key"},
      {"{type: socks}", "'' has unset fields: name"},
      {"{type: tunnel, name: t}", "'' has unset fields: network, target"},
      {"{type: tunnel, name: t, network: tcp, target: 1.1.1.1:53}", "'network' is not a slice"},
      {"{type: http, name: a, listen: localhost}", "invalid IP address: localhost"},
      {"{type: http, name: a, port: 1-2-3}", "invalid range: 1-2-3"},
      {"{type: socks, name: a, users: [{username: u}]}", "'users[0]' has unset fields: password"},
      {"{type: mixed, name: a, reality-config: {dest: a:443}}",
       "'reality-config' has unset fields: private-key, server-names, short-id"},
      {"{type: tun, name: a, inet4-address: [10.0.0.1]}",
       "cannot parse 'inet4-address[0]' as Prefix: invalid prefix: 10.0.0.1"},
  };
  for (const auto& c : cases) {
    auto l = Parse(c.yaml);
    // An accepted entry has no error to read, so the test ends here; a wrong message below only
    // marks a failure and lets the remaining cases run.
    ASSERT_FALSE(l) << c.yaml;
    EXPECT_EQ(l.error().Message(), c.error) << c.yaml;
  }
}

TEST(ParseListenerTest, DefaultsAndKeySpellings) {
  // Three tolerances in one entry: an underscore in place of the hyphen in `routing_mark`, a
  // capital in `Port`, and a port given as quoted text.
  auto socks = Parse("{type: socks, name: s, routing_mark: 7, Port: '1080'}");
  ASSERT_TRUE(socks) << socks.error().Message();
  EXPECT_TRUE(OptionOf<SocksOption>(*socks).UDP);
  // A missing `users` key and an empty list stay distinct: here the optional has no value, while
  // `users: []` below gives one that holds an empty list.
  EXPECT_FALSE(OptionOf<SocksOption>(*socks).Users.has_value());
  EXPECT_EQ(OptionOf<SocksOption>(*socks).RoutingMark, 7);
  EXPECT_EQ((*socks)->RawAddress(), "0.0.0.0:1080");
  EXPECT_EQ(OptionOf<SocksOption>(*socks).Listen, "0.0.0.0");
  auto mixed = Parse("{type: mixed, name: m, Routing-Mark: 9, udp: false, users: []}");
  ASSERT_TRUE(mixed);
  EXPECT_FALSE(OptionOf<MixedOption>(*mixed).UDP);
  EXPECT_EQ(OptionOf<MixedOption>(*mixed).RoutingMark, 9);
  ASSERT_TRUE(OptionOf<MixedOption>(*mixed).Users.has_value());
  EXPECT_TRUE(OptionOf<MixedOption>(*mixed).Users->empty());

  auto tun = Parse("{type: tun, name: t, stack: system, inet4-address: [198.19.0.1/30], route-address: [10.0.0.0/8]}");
  ASSERT_TRUE(tun) << tun.error().Message();
  // Build here is the tun option's own method, which turns the decoded texts into the typed record
  // checked below, such as the `system` stack into its enum value. Enable is true although the
  // entry never mentions it.
  const auto record = OptionOf<TunOption>(*tun).Build();
  EXPECT_TRUE(record.Enable);
  EXPECT_EQ(record.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_EQ(record.Stack, api::TUNStack::System);
  // Stops the test before index 0 is read from an empty list.
  ASSERT_EQ(record.Inet4Address.size(), 1u);
  EXPECT_EQ(record.Inet4Address[0].String(), "198.19.0.1/30");
  EXPECT_TRUE(record.Inet6Address.empty());
  EXPECT_FALSE(record.AutoRoute);
  auto hijack = Parse("{type: tun, name: t, dns-hijack: ['tcp://1.1.1.1:53']}");
  ASSERT_TRUE(hijack);
  EXPECT_EQ(OptionOf<TunOption>(*hijack).DNSHijack, std::vector<std::string>{"tcp://1.1.1.1:53"});

  // A snell entry without a version is stored with 4, so parsing it again gives an equal record.
  auto snell = Parse("{type: snell, name: s, psk: k, obfs-opts: {Mode: http, HOST: h.test}}");
  ASSERT_TRUE(snell) << snell.error().Message();
  EXPECT_EQ(OptionOf<SnellOption>(*snell).Version, 4);
  EXPECT_TRUE(OptionOf<SnellOption>(*snell).UDP);
  ASSERT_TRUE(OptionOf<SnellOption>(*snell).ObfsOpts);
  EXPECT_EQ(OptionOf<SnellOption>(*snell).ObfsOpts->Host, "h.test");
  // Equality looks at decoded values, so `Mode` and `HOST` compare equal to their lowercase forms.
  EXPECT_TRUE((*snell)->Config()->Equal(
      *(*Parse("{type: snell, name: s, psk: k, obfs-opts: {mode: http, host: h.test}}"))->Config()));
  EXPECT_TRUE((*snell)->Config()->Equal(
      *(*Parse("{type: snell, name: s, psk: k, version: 4, obfs-opts: {mode: http, host: h.test}}"))->Config()));
  // Versions 4 and 5 are accepted, while the refused entries above include 6 and -1. The explicit
  // `udp: false` overrides the default of true seen on the previous entry.
  auto v5 = Parse("{type: snell, name: s, psk: k, version: 5, udp: false}");
  ASSERT_TRUE(v5);
  EXPECT_FALSE(OptionOf<SnellOption>(*v5).UDP);
}

TEST(ParseListenerTest, EqualityOfRecords) {
  // Both entries have to parse; the message names the pair, since one lambda serves many
  // comparisons.
  auto equal = [](std::string_view a, std::string_view b) {
    auto x = Parse(a);
    auto y = Parse(b);
    EXPECT_TRUE(x && y) << a << " / " << b;
    return (*x)->Config()->Equal(*(*y)->Config());
  };
  const char* socks =
      "{type: socks, name: s, port: 1080, users: [{username: a, password: '1'}, {username: b, password: '2'}]}";
  EXPECT_TRUE(equal(socks, socks));
  EXPECT_TRUE(equal("{type: http, name: h}", "{type: http, name: h, listen: 0.0.0.0}"));
  // The same two users in the other order make a different config, because lists compare by
  // position. The route addresses below follow the same rule.
  EXPECT_FALSE(
      equal(socks,
            "{type: socks, name: s, port: 1080, users: [{username: b, password: '2'}, {username: a, password: '1'}]}"));
  EXPECT_FALSE(equal("{type: socks, name: s}", "{type: socks, name: s, rule: sub}"));
  // No `users` key differs from an empty list, so equality keeps the distinction that decoding
  // makes.
  EXPECT_FALSE(equal("{type: socks, name: s}", "{type: socks, name: s, users: []}"));
  // Two kinds are unequal even when the entries share their name and all else is left at defaults.
  EXPECT_FALSE(equal("{type: socks, name: s}", "{type: mixed, name: s}"));
  EXPECT_FALSE(equal(
      "{type: mixed, name: s}",
      "{type: mixed, name: s, reality-config: {dest: 'a:443', private-key: k, short-id: [''], server-names: [a]}}"));
  EXPECT_FALSE(equal("{type: tun, name: t, route-address: [10.0.0.0/8, 11.0.0.0/8]}",
                     "{type: tun, name: t, route-address: [11.0.0.0/8, 10.0.0.0/8]}"));
  EXPECT_EQ((*Parse("{type: http, name: h}"))->Config()->Name(), "h");
}

}  // namespace
}  // namespace zelk::listener::typed
