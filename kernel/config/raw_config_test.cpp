/*
 * Checks how a YAML or JSON document becomes a RawConfig and how that value is written out again
 * as JSON. Documents that should be accepted go through MustRead and most of those that should be
 * refused through ReadError; both call UnmarshalRawConfig, while ToJSON gives a form in which
 * whole configurations can be compared. Reading starts from the values of DefaultRawConfig and
 * lets the document override single keys, so the expectations cover the keys left out as well as
 * those given. The geodata-mode reader is process-wide state, and the test that installs one takes
 * it out again.
 */
#include "kernel/config/raw_config.h"

#include <gtest/gtest.h>

namespace zelk::config {
namespace {

using Json = nlohmann::ordered_json;

// A fatal gtest assertion can only stand in a function returning void, so this uses EXPECT. A
// refused document marks the test as failed and the defaults are returned in its place, which
// keeps the caller from reading a value out of a result that holds an error. Further mismatches
// reported after such a failure usually follow from it.
RawConfig MustRead(std::string_view doc) {
  auto r = UnmarshalRawConfig(doc);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? std::move(*r) : DefaultRawConfig();
}

// The counterpart of MustRead: an accepted document is the failure here, and it yields an empty
// text because there is no error to take a message from. Callers compare the text or search it for
// a non-empty part, so they then fail as well.
std::string ReadError(std::string_view doc) {
  auto r = UnmarshalRawConfig(doc);
  EXPECT_FALSE(r.has_value()) << "accepted: " << doc;
  return r ? "" : r.error().Message();
}

// Turns an unset list into an empty one, so that a test can compare contents without checking
// first. The difference between the two is lost this way; tests that care about it look at the
// optional itself.
std::vector<std::string> Texts(const TextList& list) { return list.value_or(std::vector<std::string>{}); }

TEST(RawConfig, EmptyDocumentsGiveTheDefaults) {
  const Json defaults = ToJSON(DefaultRawConfig());
  // These are the ways a document can carry no settings: no bytes, only a line break, only a
  // comment, a document marker with nothing after it, an empty mapping and an explicit null. None
  // of them may be an error, and the JSON forms are compared so that a change in any key written
  // by ToJSON shows up.
  for (std::string_view doc : {"", "\n", "# only a comment\n", "---\n", "{}", "null"}) {
    EXPECT_EQ(ToJSON(MustRead(doc)), defaults) << "document: " << doc;
  }

  // The comparison above would still pass if a default changed on both sides, so the values
  // themselves are pinned from here on. Changing a default on purpose means changing its line here
  // too.
  RawConfig c = DefaultRawConfig();
  EXPECT_EQ(c.Mode, TunnelMode::Rule);
  EXPECT_EQ(c.LogLevel, log::LogLevel::Info);
  EXPECT_TRUE(c.IPv6);
  EXPECT_EQ(c.BindAddress, "*");
  EXPECT_EQ(c.GeoUpdateInterval, 24);
  EXPECT_EQ(c.GeodataLoader, "memconservative");
  EXPECT_EQ(c.GlobalUA, "vorta.prime/1.10.0");
  EXPECT_TRUE(c.ETagSupport);
  EXPECT_EQ(c.FindProcessMode, process::FindProcessStrict);
  // ASSERT stops the test here if the list is unset, since the next lines dereference it.
  ASSERT_TRUE(c.LanAllowedIPs);
  EXPECT_EQ(c.LanAllowedIPs->size(), 2u);
  EXPECT_EQ((*c.LanAllowedIPs)[1].String(), "::/0");
  // Lists and maps have two empty states, and the defaults use both: Authentication is set but
  // empty, SkipAuthPrefixes is unset. The difference is visible outside, because ToJSON writes the
  // first as [] or {} and the second as null, as GoldenJsonForm checks.
  EXPECT_TRUE(c.Authentication && c.Authentication->empty());
  EXPECT_FALSE(c.SkipAuthPrefixes);
  EXPECT_FALSE(c.Tunnels);
  EXPECT_FALSE(c.ProxyProvider);
  EXPECT_TRUE(c.Proxy && c.Proxy->empty());
  EXPECT_TRUE(c.Rule && c.Rule->empty());
  EXPECT_TRUE(c.Hosts && c.Hosts->empty());
  EXPECT_FALSE(c.SubRules);

  EXPECT_FALSE(c.DNS.Enable);
  EXPECT_EQ(c.DNS.IPv6Timeout, 100u);
  EXPECT_EQ(Texts(c.DNS.NameServer).size(), 2u);
  EXPECT_EQ(Texts(c.DNS.DefaultNameserver).size(), 4u);
  EXPECT_EQ(Texts(c.DNS.FakeIPFilter).size(), 3u);
  EXPECT_EQ(c.DNS.EnhancedMode, api::DNSMode::RedirHost);
  EXPECT_EQ(c.DNS.FakeIPRange, "198.18.0.1/16");
  EXPECT_EQ(c.DNS.FakeIPFilterMode, api::FilterMode::BlackList);
  EXPECT_FALSE(c.DNS.NameServerPolicy);
  EXPECT_TRUE(c.DNS.FallbackFilter.GeoIP);
  EXPECT_EQ(c.DNS.FallbackFilter.GeoIPCode, "CN");
  // Within this one section Domain starts unset and GeoSite starts set but empty, so the two are
  // not interchangeable: the JSON form has null for the one and [] for the other.
  EXPECT_FALSE(c.DNS.FallbackFilter.Domain);
  EXPECT_TRUE(c.DNS.FallbackFilter.GeoSite && c.DNS.FallbackFilter.GeoSite->empty());

  EXPECT_EQ(c.NTP.Port, 123);
  EXPECT_EQ(c.NTP.Interval, 30);
  EXPECT_FALSE(c.NTP.Server.empty());

  EXPECT_EQ(c.Tun.Stack, api::TUNStack::GVisor);
  EXPECT_EQ(Texts(c.Tun.DNSHijack), std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_TRUE(c.Tun.AutoRoute && c.Tun.AutoDetectInterface && c.Tun.RecvMsgX);
  EXPECT_EQ(c.Tun.ProcessorsPerChannel, 1);
  ASSERT_TRUE(c.Tun.Inet6Address);
  EXPECT_EQ(c.Tun.Inet6Address->at(0).String(), "fdfe:dcba:9876::1/126");

  EXPECT_EQ(c.TuicServer.MaxIdleTime, 15000);
  EXPECT_EQ(c.TuicServer.AuthenticationTimeout, 1000);
  EXPECT_EQ(c.TuicServer.MaxUdpRelayPacketSize, 1500);
  EXPECT_EQ(Texts(c.TuicServer.ALPN), std::vector<std::string>{"h3"});
  EXPECT_EQ(c.IPTables.InboundInterface, "lo");
  EXPECT_TRUE(c.IPTables.DnsRedirect);
  EXPECT_TRUE(c.Experimental.QUICGoDisableECN);
  EXPECT_TRUE(c.Profile.StoreSelected);
  EXPECT_FALSE(c.GeoXUrl.GeoSite.empty());
  EXPECT_TRUE(c.Sniffer.OverrideDest && c.Sniffer.ForceDnsMapping && c.Sniffer.ParsePureIp);
  EXPECT_FALSE(c.Sniffer.Sniffing);
  EXPECT_TRUE(c.Sniffer.Sniff && c.Sniffer.Sniff->empty());
  EXPECT_EQ(Texts(c.ExternalControllerCors.AllowOrigins), std::vector<std::string>{"*"});
  EXPECT_TRUE(c.ExternalControllerCors.AllowPrivateNetwork);
  EXPECT_FALSE(c.ExternalUIURL.empty());
}

// The default of GeodataMode is not a constant but is asked from the installed reader when the
// defaults are built. A key in the document still wins: with a reader that answers true,
// "geodata-mode: false" gives false.
TEST(RawConfig, GeodataModeDefaultFollowsTheModule) {
  SetGeodataModeReader([] { return true; });
  EXPECT_TRUE(DefaultRawConfig().GeodataMode);
  EXPECT_FALSE(MustRead("geodata-mode: false").GeodataMode);
  // Removing the reader brings the default back to false. Without this line the reader would stay
  // in place for every test that runs later in the same process.
  SetGeodataModeReader(nullptr);
  EXPECT_FALSE(DefaultRawConfig().GeodataMode);
}

// Covers the loose spellings that are accepted: "yes" as a boolean, names of modes and levels in
// any of the letter cases used here, an unquoted number for a string key and a hexadecimal
// integer. Keys themselves are case-sensitive and unknown ones are skipped, so "Port: 1" neither
// fails nor replaces the 7890 given under "port".
TEST(RawConfig, GeneralKeys) {
  RawConfig c = MustRead(R"(
port: 7890
socks-port: 7891
mixed-port: 7893
allow-lan: yes
bind-address: 127.0.0.1
mode: Global
log-level: WARNING
ipv6: false
secret: 123456
interface-name: eth0
routing-mark: 0x100
find-process-mode: Always
lan-allowed-ips: [10.0.0.0/8]
skip-auth-prefixes: ["127.0.0.1/32", "::1/128"]
authentication: ["a:b", "c:d:e"]
keep-alive-idle: 15
unknown-key: [1, 2, 3]
Port: 1
)");
  EXPECT_EQ(c.Port, 7890);
  EXPECT_EQ(c.SocksPort, 7891);
  EXPECT_EQ(c.MixedPort, 7893);
  EXPECT_TRUE(c.AllowLan);
  EXPECT_EQ(c.BindAddress, "127.0.0.1");
  EXPECT_EQ(c.Mode, TunnelMode::Global);
  EXPECT_EQ(c.LogLevel, log::LogLevel::Warning);
  EXPECT_FALSE(c.IPv6);
  // The document has the plain scalar 123456, which YAML resolves to an integer. A string field
  // takes its text all the same, whereas the reverse, a quoted "80" for a port, is refused in
  // BadDocuments.
  EXPECT_EQ(c.Secret, "123456");
  // 0x100 is 1 * 16 * 16 = 256.
  EXPECT_EQ(c.RoutingMark, 256);
  EXPECT_EQ(c.FindProcessMode, process::FindProcessAlways);
  ASSERT_TRUE(c.LanAllowedIPs);
  ASSERT_EQ(c.LanAllowedIPs->size(), 1u);
  EXPECT_EQ(c.LanAllowedIPs->at(0).String(), "10.0.0.0/8");
  EXPECT_EQ(c.SkipAuthPrefixes->at(1).String(), "::1/128");
  // The extra parentheses keep the preprocessor from taking the comma inside the braces as a
  // separator between macro arguments. Lists of one element need none.
  EXPECT_EQ(Texts(c.Authentication), (std::vector<std::string>{"a:b", "c:d:e"}));
  EXPECT_EQ(c.KeepAliveIdle, 15);
}

// A section that is present is merged key by key over its defaults and does not replace them. Here
// dns gives only enable, so both default name servers stay, and tun gives only stack and mtu, so
// AutoRoute stays true.
TEST(RawConfig, SectionsKeepTheDefaultsOfKeysNotGiven) {
  RawConfig c = MustRead("dns: {enable: true}\ntun: {stack: gVisor, mtu: 9000}\n");
  EXPECT_TRUE(c.DNS.Enable);
  EXPECT_EQ(Texts(c.DNS.NameServer), Texts(DefaultRawConfig().DNS.NameServer));
  EXPECT_EQ(Texts(c.DNS.DefaultNameserver).size(), 4u);
  EXPECT_EQ(c.DNS.EnhancedMode, api::DNSMode::RedirHost);
  EXPECT_EQ(c.Tun.Stack, api::TUNStack::GVisor);
  EXPECT_EQ(c.Tun.MTU, 9000u);
  EXPECT_TRUE(c.Tun.AutoRoute);
  EXPECT_EQ(ToJSON(c)["tun"]["stack"], "gVisor");
}

// Reads at least one key from each section in a single document, so that a key tied to the wrong
// field shows up as a wrong value. Where a section is given only in part, the expectations also
// look at a neighbouring default.
TEST(RawConfig, EverySection) {
  RawConfig c = MustRead(R"(
proxies:
  - {name: b, type: ss, port: 443}
  - {name: a, type: socks5}
proxy-groups:
  - {name: g, type: select, proxies: [a, b]}
proxy-providers:
  p1: {type: http, url: "http://x", interval: 3600}
rule-providers:
  r1: {type: file, behavior: domain, path: r.yaml}
rules:
  - DOMAIN,a.com,DIRECT
  - MATCH,g
sub-rules:
  s1: ["DOMAIN,b.com,DIRECT"]
listeners:
  - {name: in1, type: socks, port: 1080}
hosts:
  a.lan: 10.0.0.1
  b.lan: [10.0.0.2, 10.0.0.3]
tunnels:
  - tcp/udp,127.0.0.1:6553,8.8.8.8:53,a
  - {network: [tcp], address: "127.0.0.1:7777", target: "example.com:80"}
dns:
  enhanced-mode: fake-ip
  fake-ip-filter-mode: whitelist
  nameserver-policy:
    "z.com": 1.1.1.1
    "a.com": [8.8.8.8, 9.9.9.9]
    "+.m.com": tls://1.0.0.1
  fallback-filter: {geoip: false, domain: [+.google.com]}
ntp: {enable: true, server: time.example, port: 1230, interval: 60}
tuic-server: {enable: true, listen: "0.0.0.0:8443", users: {u1: p1}, alpn: [h3, h2]}
iptables: {enable: true, bypass: [192.168.0.0/16]}
experimental: {quic-go-disable-ecn: false, dialer-ip4p-convert: true}
profile: {store-selected: false, store-fake-ip: true}
geox-url: {geoip: "http://g/ip.dat"}
sniffer:
  enable: true
  sniff:
    HTTP: {ports: [80, 8080-8880], override-destination: false}
    TLS: {ports: [443]}
tls: {certificate: c.pem, custom-certifactes: [ca.pem], custom-certificates: [ignored.pem]}
vorta-for-android: {append-system-dns: true, ui-subtitle-pattern: "x"}
tun:
  enable: true
  inet6-address: []
  loopback-address: [10.7.0.1, "fd00::1"]
  include-uid: [1000, 1001]
  exclude-dst-port: [53]
)");
  ASSERT_EQ(c.Proxy->size(), 2u);
  EXPECT_EQ(c.Proxy->at(0).Find("name")->AsString(), "b");
  EXPECT_EQ(c.Proxy->at(0).Find("port")->AsInt(), 443);
  // Proxies and groups stay untyped mappings at this stage: fields are looked up by name and
  // converted on access, so nothing checks here that the names "a" and "b" exist.
  EXPECT_EQ(c.ProxyGroup->at(0).Find("proxies")->AsList().size(), 2u);
  EXPECT_EQ(c.ProxyProvider->at("p1").Find("interval")->AsInt(), 3600);
  EXPECT_EQ(c.RuleProvider->count("r1"), 1u);
  EXPECT_EQ(Texts(c.Rule), (std::vector<std::string>{"DOMAIN,a.com,DIRECT", "MATCH,g"}));
  EXPECT_EQ(c.SubRules->at("s1"), std::vector<std::string>{"DOMAIN,b.com,DIRECT"});
  EXPECT_EQ(c.Listeners->at(0).Find("port")->AsInt(), 1080);
  // A host may have one address or several, and the value keeps the shape it had in the document:
  // a string for a.lan, a list for b.lan. Code that uses Hosts has to handle both.
  EXPECT_TRUE(c.Hosts->at("a.lan").IsString());
  EXPECT_EQ(c.Hosts->at("b.lan").AsList().size(), 2u);

  ASSERT_EQ(c.Tunnels->size(), 2u);
  EXPECT_EQ(c.Tunnels->at(0), (Tunnel{{"tcp", "udp"}, "127.0.0.1:6553", "8.8.8.8:53", "a"}));
  EXPECT_EQ(c.Tunnels->at(1), (Tunnel{{"tcp"}, "127.0.0.1:7777", "example.com:80", ""}));

  EXPECT_EQ(c.DNS.EnhancedMode, api::DNSMode::FakeIP);
  EXPECT_EQ(c.DNS.FakeIPFilterMode, api::FilterMode::WhiteList);
  ASSERT_TRUE(c.DNS.NameServerPolicy);
  // The policy keeps the order of the document. The keys are chosen so that sorting would show:
  // "z.com" comes before "a.com", and a sorted container would put "+.m.com" first.
  EXPECT_EQ(c.DNS.NameServerPolicy->Keys(), (std::vector<std::string>{"z.com", "a.com", "+.m.com"}));
  EXPECT_FALSE(c.DNS.FallbackFilter.GeoIP);
  // Defaults also survive two levels down: fallback-filter gives geoip and domain only, so the
  // country code stays.
  EXPECT_EQ(c.DNS.FallbackFilter.GeoIPCode, "CN");
  EXPECT_EQ(Texts(c.DNS.FallbackFilter.Domain), std::vector<std::string>{"+.google.com"});

  EXPECT_TRUE(c.NTP.Enable);
  EXPECT_EQ(c.NTP.Port, 1230);
  EXPECT_EQ(c.TuicServer.Users->at("u1"), "p1");
  // A list that is given replaces the default instead of extending it. The default is h3, so
  // appending would have produced h3, h3, h2.
  EXPECT_EQ(Texts(c.TuicServer.ALPN), (std::vector<std::string>{"h3", "h2"}));
  EXPECT_EQ(c.TuicServer.MaxIdleTime, 15000);
  EXPECT_EQ(Texts(c.IPTables.Bypass), std::vector<std::string>{"192.168.0.0/16"});
  EXPECT_EQ(c.IPTables.InboundInterface, "lo");
  EXPECT_FALSE(c.Experimental.QUICGoDisableECN);
  EXPECT_TRUE(c.Experimental.IP4PEnable);
  EXPECT_FALSE(c.Profile.StoreSelected);
  EXPECT_TRUE(c.Profile.StoreFakeIP);
  EXPECT_EQ(c.GeoXUrl.GeoIp, "http://g/ip.dat");
  EXPECT_EQ(c.GeoXUrl.Mmdb, DefaultRawConfig().GeoXUrl.Mmdb);

  ASSERT_TRUE(c.Sniffer.Sniff);
  EXPECT_EQ(Texts(c.Sniffer.Sniff->at("HTTP").Ports), (std::vector<std::string>{"80", "8080-8880"}));
  EXPECT_EQ(c.Sniffer.Sniff->at("HTTP").OverrideDest, false);
  // An absent override-destination has to stay distinguishable from false, which is why the field
  // is optional: HTTP sets it to false, TLS leaves it without a value.
  EXPECT_FALSE(c.Sniffer.Sniff->at("TLS").OverrideDest.has_value());
  // The key that fills CustomTrustCert is spelled custom-certifactes, and the document also holds
  // custom-certificates to show that this other spelling is ignored. ToJSON writes the first
  // spelling as well.
  EXPECT_EQ(Texts(c.TLS.CustomTrustCert), std::vector<std::string>{"ca.pem"});
  EXPECT_TRUE(c.VortaForAndroid.AppendSystemDNS);

  // An explicit [] removes the default prefix and leaves a list that is set but empty. It is
  // neither the default nor the unset state that null gives.
  EXPECT_TRUE(c.Tun.Inet6Address && c.Tun.Inet6Address->empty());
  EXPECT_EQ(c.Tun.LoopbackAddress->at(1).to_string(), "fd00::1");
  EXPECT_EQ(*c.Tun.IncludeUID, (std::vector<std::uint32_t>{1000, 1001}));
  EXPECT_EQ(*c.Tun.ExcludeDstPort, std::vector<std::uint16_t>{53});
}

// Null means different things by type. A list or map becomes unset, even when its default has
// entries, as with lan-allowed-ips and dns-hijack. A scalar or a whole section keeps its default,
// so "dns:" with nothing after it still has both name servers.
TEST(RawConfig, NullClearsListsAndMapsButNotScalarsOrSections) {
  RawConfig c = MustRead(
      "rules:\nhosts: ~\nlan-allowed-ips:\nbind-address:\nmode: null\n"
      "dns:\ntun: {dns-hijack: null, auto-route: null}\n");
  EXPECT_FALSE(c.Rule);
  EXPECT_FALSE(c.Hosts);
  EXPECT_FALSE(c.LanAllowedIPs);
  EXPECT_EQ(c.BindAddress, "*");
  EXPECT_EQ(c.Mode, TunnelMode::Rule);
  EXPECT_EQ(Texts(c.DNS.NameServer).size(), 2u);
  EXPECT_FALSE(c.Tun.DNSHijack);
  EXPECT_TRUE(c.Tun.AutoRoute);
  // The cleared state reaches the JSON form: rule and hosts are null here, where the untouched
  // defaults would give [] and {}.
  Json j = ToJSON(c);
  EXPECT_TRUE(j["rule"].is_null());
  EXPECT_TRUE(j["hosts"].is_null());
}

TEST(RawConfig, JsonDocuments) {
  RawConfig c = MustRead(R"({"port":7890,"mode":"direct","rules":["MATCH,DIRECT"],"rule":["IGNORED"],)"
                         R"("dns":{"enable":true,"nameserver":["1.1.1.1"]},"tun":{"mtu":1500}})");
  EXPECT_EQ(c.Port, 7890);
  EXPECT_EQ(c.Mode, TunnelMode::Direct);
  // Only "rules" is read from a document. The "rule" key beside it is dropped like any unknown
  // key, so its entry must not appear in the list.
  EXPECT_EQ(Texts(c.Rule), std::vector<std::string>{"MATCH,DIRECT"});
  EXPECT_EQ(Texts(c.DNS.NameServer), std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(c.Tun.MTU, 1500u);

  // Pretty-printed JSON, tabs included.
  RawConfig tabs = MustRead("{\n\t\"port\": 1,\n\t\"dns\": {\n\t\t\"enable\": true\n\t}\n}\n");
  EXPECT_EQ(tabs.Port, 1);
  EXPECT_TRUE(tabs.DNS.Enable);

  // The JSON form carries the rules under "rule", which a document does not read back.
  RawConfig back = MustRead(ToJSON(c).dump(2));
  EXPECT_EQ(back.Port, 7890);
  // The list is set and empty, the same as the default, so dereferencing it is fine here.
  EXPECT_EQ(back.Rule->size(), 0u);
  EXPECT_EQ(Texts(back.DNS.NameServer), std::vector<std::string>{"1.1.1.1"});
}

// Each row pairs a document with the error it must give. Texts without a mark are compared whole,
// so rewording a message breaks its row; marked ones only need the part that matters, mostly the
// path of the key and the types involved.
TEST(RawConfig, BadDocuments) {
  struct Case {
    std::string_view doc;
    std::string_view error;  // the whole text, or a part of it after "~"
  };
  // The numeric rows sit just past the limits: 4294967296 is 2^32, one more than a uint32 holds,
  // and 65536 is one more than a uint16 holds. The 23-digit port fits no 64-bit integer, so it is
  // resolved as a float and refused under that type. Paths name nested keys with dots and list
  // entries with an index, as in tun.exclude-src-port[0].
  const Case cases[] = {
      {"mode: fast", "invalid mode"},
      {"mode: 1", "invalid mode"},
      {"dns: {enhanced-mode: hosts}", "invalid mode"},
      {"dns: {fake-ip-filter-mode: greylist}", "invalid mode"},
      {"log-level: warn", "invalid log-level"},
      {"tun: {stack: lwip}", "invalid tun stack"},
      {"find-process-mode: never", "invalid find process mode"},
      {"dns: {nameserver-policy: [a, b]}", "pipeline must contain YAML mapping, has 2"},
      {"dns: {proxy-server-nameserver-policy: x}", "pipeline must contain YAML mapping, has 8"},
      {"tunnels: [\"tcp,127.0.0.1:1\"]", "invalid tunnel config tcp,127.0.0.1:1"},
      {"tunnels: [\"sctp,127.0.0.1:1,1.1.1.1:2\"]", "invalid tunnel network sctp"},
      {"tunnels: [\"tcp,127.0.0.1,1.1.1.1:2\"]", "invalid tunnel target or address 127.0.0.1"},
      {"armor", "decrypt config error: no identities specified"},
      {"port: abc", "~port: cannot unmarshal !!str `abc` into int64"},
      {"port: \"80\"", "~cannot unmarshal !!str `80` into int64"},
      {"port: 1.5", "~cannot unmarshal !!float"},
      {"port: [1]", "~port: cannot unmarshal !!seq into int64"},
      {"port: 99999999999999999999999", "~cannot unmarshal !!float"},
      {"tun: {mtu: 4294967296}", "~tun.mtu: cannot unmarshal !!int `4294967296` into uint32"},
      {"tun: {exclude-src-port: [65536]}", "~tun.exclude-src-port[0]: cannot unmarshal !!int"},
      {"dns: {ipv6-timeout: -1}", "~dns.ipv6-timeout: cannot unmarshal !!int `-1` into uint64"},
      {"allow-lan: maybe", "~allow-lan: cannot unmarshal !!str `maybe` into bool"},
      {"secret: {a: 1}", "~secret: cannot unmarshal !!map into string"},
      {"dns: [1]", "~dns: cannot unmarshal !!seq into RawDNS"},
      {"rules: DOMAIN,a,b", "~rules: cannot unmarshal !!str"},
      {"proxies: [abc]", "~proxies[0]: cannot unmarshal !!str `abc` into map[string]any"},
      {"lan-allowed-ips: [10.0.0.0]", "~no '/'"},
      {"lan-allowed-ips: [10.0.0.0/33]", "~out of range"},
      {"skip-auth-prefixes: [\"fe80::1%eth0/64\"]", "~zones"},
      {"tun: {loopback-address: [10.0.0.256]}", "~invalid IP address"},
      {"- a\n- b", "~cannot unmarshal !!seq into RawConfig"},
      {"just text", "~cannot unmarshal !!str `just text` into RawConfig"},
      {"port: 1\nport: 2", "~already defined"},
      {"port: [1, 2", "~yaml:"},
      {"a: *missing", "~yaml:"},
  };
  for (const Case& c : cases) {
    std::string doc(c.doc);
    // The row holds only the word "armor" because the real document spans several lines. It is
    // swapped in here, and failure messages go on printing the short word from the table.
    if (doc == "armor") doc = "-----BEGIN AGE ENCRYPTED FILE-----\nYWdl\n-----END AGE ENCRYPTED FILE-----\n";
    std::string got = ReadError(doc);
    // The mark is cut off with substr(1) before the search, so it never has to occur in a message.
    if (c.error.starts_with("~")) {
      EXPECT_NE(got.find(c.error.substr(1)), std::string::npos) << c.doc << " gave: " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.doc;
    }
  }
}

// Pins the limit as inclusive: a document of exactly kMaxDocumentSize bytes is read, and one more
// byte makes it an error.
TEST(RawConfig, OversizeDocumentsAreRefusedUnread) {
  // A comment line is the cheapest document to parse, so a refusal here is the limit's.
  std::string doc(kMaxDocumentSize, ' ');
  // Replaces two of the spaces and so keeps the length unchanged. What is left is an empty comment
  // followed by blanks, which reads as a document without settings.
  doc.replace(0, 2, "#\n");
  EXPECT_TRUE(UnmarshalRawConfig(doc).has_value());
  doc.push_back('\n');
  auto r = UnmarshalRawConfig(doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), fmt::format("configuration document is larger than {} bytes", kMaxDocumentSize));
}

// Small inputs that would cost a great deal if followed naively must come back as ordinary errors,
// without exhausting the stack or the memory.
TEST(RawConfig, HostileNestingAndAliasingFailCleanly) {
  // 100000 nested lists would need as many levels in a recursive parser. The brackets are also
  // never closed, so the check asks only for some yaml error and not for a particular one.
  std::string deep(100000, '[');
  EXPECT_NE(ReadError("proxies: " + deep).find("yaml"), std::string::npos);

  // Every level multiplies the expanded size by ten: refused, never expanded.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each list holds ten aliases of the one before. a0 has 10 entries, a1 stands for 100, and a9
  // for 10^10, all from about ten short lines of text.
  for (int i = 1; i < 10; ++i) {
    std::string items;
    for (int k = 0; k < 10; ++k) items += fmt::format("{}*a{}", k == 0 ? "" : ", ", i - 1);
    bomb += fmt::format("a{}: &a{} [{}]\n", i, i, items);
  }
  EXPECT_NE(ReadError(bomb + "proxies: [*a9]\n").find("too many nodes"), std::string::npos);
}

// Two reads of the same text must not share storage. If they did, the push into a.Rule would make
// b's list two long and the clear would empty b's proxies.
TEST(RawConfig, ReadsAreIndependent) {
  const std::string doc = "proxies: [{name: a}]\nrules: [\"MATCH,DIRECT\"]\n";
  RawConfig a = MustRead(doc);
  RawConfig b = MustRead(doc);
  EXPECT_EQ(ToJSON(a), ToJSON(b));
  a.Rule->push_back("X");
  a.Proxy->clear();
  EXPECT_EQ(b.Rule->size(), 1u);
  EXPECT_EQ(b.Proxy->size(), 1u);
}

// Fixes the exact JSON output: key order, spelling of enum values, null against empty, and which
// keys are left out. Most sections are compared as dumped text because that also catches a change
// in order.
TEST(RawConfig, GoldenJsonForm) {
  // The raw string is split in three since escapes have no effect inside one, and the middle piece
  // has to be the single byte 0xFF. That byte is not valid UTF-8, which is the case to be tested,
  // together with a NaN in the same list.
  RawConfig c = MustRead(R"(
mixed-port: 7890
mode: Direct
log-level: debug
rules:
  - MATCH,DIRECT
proxies: [{name: s, type: ss, nested: {k: [1, .nan, ")"
                         "\xff"
                         R"("]}}]
dns: {nameserver-policy: {"b.com": 1.1.1.1, "a.com": [2.2.2.2]}}
tun: {enable: true, mtu: 9000, stack: System, auto-redirect: false}
tuic-server: {users: {z: "1", a: "2"}}
)");
  Json j = ToJSON(c);

  std::vector<std::string> keys;
  // An ordered_json iterates in insertion order, so this collects the keys in the order ToJSON
  // wrote them. A new top-level key must be added to the list below at the same position.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want_keys = {"port",
                                              "socks-port",
                                              "redir-port",
                                              "tproxy-port",
                                              "mixed-port",
                                              "ss-config",
                                              "vmess-config",
                                              "inbound-tfo",
                                              "inbound-mptcp",
                                              "authentication",
                                              "skip-auth-prefixes",
                                              "lan-allowed-ips",
                                              "lan-disallowed-ips",
                                              "allow-lan",
                                              "bind-address",
                                              "mode",
                                              "unified-delay",
                                              "log-level",
                                              "ipv6",
                                              "external-controller",
                                              "external-controller-routing-mark",
                                              "external-controller-pipe",
                                              "external-controller-unix",
                                              "external-controller-tls",
                                              "external-controller-cors",
                                              "external-ui",
                                              "external-ui-url",
                                              "external-ui-name",
                                              "external-doh-server",
                                              "secret",
                                              "interface-name",
                                              "routing-mark",
                                              "tunnels",
                                              "geo-auto-update",
                                              "geo-update-interval",
                                              "geodata-mode",
                                              "geodata-loader",
                                              "geosite-matcher",
                                              "tcp-concurrent",
                                              "find-process-mode",
                                              "global-client-fingerprint",
                                              "global-ua",
                                              "etag-support",
                                              "keep-alive-idle",
                                              "keep-alive-interval",
                                              "disable-keep-alive",
                                              "proxy-providers",
                                              "rule-providers",
                                              "proxies",
                                              "proxy-groups",
                                              "rule",
                                              "sub-rules",
                                              "listeners",
                                              "hosts",
                                              "dns",
                                              "ntp",
                                              "tun",
                                              "tuic-server",
                                              "iptables",
                                              "experimental",
                                              "profile",
                                              "geox-url",
                                              "sniffer",
                                              "tls",
                                              "vorta-for-android"};
  EXPECT_EQ(keys, want_keys);

  EXPECT_EQ(j["mixed-port"], 7890);
  // The document says "Direct", so the output comes from the parsed value and not from the text
  // that was read.
  EXPECT_EQ(j["mode"], "direct");
  EXPECT_EQ(j["log-level"], "debug");
  EXPECT_EQ(j["find-process-mode"], "strict");
  EXPECT_EQ(j["rule"], Json::parse(R"(["MATCH,DIRECT"])"));
  EXPECT_EQ(j["lan-allowed-ips"], Json::parse(R"(["0.0.0.0/0","::/0"])"));
  EXPECT_TRUE(j["tunnels"].is_null());
  EXPECT_TRUE(j["skip-auth-prefixes"].is_null());
  EXPECT_EQ(j["authentication"], Json::array());
  EXPECT_EQ(j["hosts"], Json::object());
  // NaN has no JSON form and becomes null, and the invalid byte becomes U+FFFD, whose UTF-8 bytes
  // are EF BF BD. The replacement has to be done before this call, because dump() with its default
  // settings throws on invalid UTF-8.
  EXPECT_EQ(j["proxies"].dump(), R"([{"name":"s","type":"ss","nested":{"k":[1,null,")"
                                 "\xEF\xBF\xBD"
                                 R"("]}}])");
  EXPECT_EQ(j["dns"]["nameserver-policy"].dump(), R"({"b.com":"1.1.1.1","a.com":["2.2.2.2"]})");
  EXPECT_EQ(j["dns"]["enhanced-mode"], "redir-host");
  EXPECT_EQ(j["dns"]["fake-ip-filter-mode"], "blacklist");
  EXPECT_TRUE(j["dns"]["fallback"].is_null());
  EXPECT_EQ(j["dns"]["fallback-filter"].dump(),
            R"({"geoip":true,"geoip-code":"CN","ipcidr":[],"domain":null,"geosite":[]})");

  // Keys marked for omission appear only when set.
  EXPECT_EQ(j["tun"].dump(), R"({"enable":true,"device":"","stack":"System","dns-hijack":["0.0.0.0:53"],)"
                             R"("auto-route":true,"auto-detect-interface":true,"mtu":9000,)"
                             R"("inet6-address":["fdfe:dcba:9876::1/126"],"file-descriptor":0,"recvmsgx":true,)"
                             R"("processors-per-channel":1})");
  // Users come out sorted by name, a before z, although the document lists z first. This differs
  // from nameserver-policy above, which keeps the order of the document.
  EXPECT_EQ(j["tuic-server"].dump(),
            R"({"enable":false,"listen":"","token":null,"users":{"a":"2","z":"1"},)"
            R"("certificate":"","private-key":"","max-idle-time":15000,)"
            R"("authentication-timeout":1000,"alpn":["h3"],"max-udp-relay-packet-size":1500})");
  EXPECT_EQ(j["sniffer"]["sniff"], Json::object());
  EXPECT_EQ(j["tls"].dump(), R"({"certificate":"","private-key":"","client-auth-type":"","client-auth-cert":"",)"
                             R"("ech-key":"","custom-certifactes":null})");
  EXPECT_EQ(j["vorta-for-android"].dump(), R"({"append-system-dns":false,"ui-subtitle-pattern":""})");
}

}  // namespace
}  // namespace zelk::config
