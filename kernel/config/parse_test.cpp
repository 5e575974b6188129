/*
 * Feeds YAML documents through Parse and checks what comes back: the filled record, the exact
 * error text, or the order in which steps ran. One large document exercises the sections together,
 * since rules, DNS, sniffer and tunnel settings refer by name to groups and rule providers
 * declared elsewhere in it. The other tests use small documents in which a section is broken or
 * two sections compete to fail first. Parsing depends on process-wide state, such as an
 * environment variable, the interface lister, the listener parser and the temporary-settings hook,
 * so the fixture and the tests install what they need and reset it afterwards.
 */
#include "kernel/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kernel/adapter/provider/test_home.h"
#include "kernel/api/path.h"
#include "kernel/config/proxy_names.h"
#include "kernel/config/testing_listener.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::config {
namespace {

// Many entries lean on others: Auto draws on the provider `local`, Streaming lists Auto, the
// `outer` sub-rule calls `media`, nas.lan points at router.lan, and DNS and the sniffer both use
// the rule set `ads`. Renaming or reordering an entry therefore changes assertions in other
// sections, and those on Rules, NameServerPolicy and the matcher lists go by position.
constexpr std::string_view kDocument = R"(
mixed-port: 7890
allow-lan: true
mode: rule
log-level: warning
ipv6: true
authentication: ["alice:s3cret:x", "broken", "bob:pw"]
proxies:
  - {name: hk, type: direct}
  - {name: jp, type: direct}
proxy-groups:
  - {name: Auto, type: select, proxies: [hk, jp], use: [local]}
  - {name: Streaming, type: select, proxies: [Auto, DIRECT]}
proxy-providers:
  local: {type: file, path: ./providers/local.yaml, health-check: {enable: false, interval: 60}}
rule-providers:
  ads: {type: inline, behavior: domain, payload: ["+.ads.example", "tracker.example"]}
  lan-nets: {type: inline, behavior: ipcidr, payload: [192.168.0.0/16, 10.0.0.0/8]}
  mixed: {type: inline, behavior: classical, payload: ["DOMAIN,c.example"]}
sub-rules:
  media: ["DOMAIN-SUFFIX,video.example,Streaming", "RULE-SET,mixed,jp", "MATCH,Auto"]
  outer: ["SUB-RULE,(NETWORK,TCP),media", "MATCH,DIRECT"]
rules:
  - RULE-SET,ads,REJECT
  - RULE-SET,lan-nets,DIRECT,no-resolve
  - SUB-RULE,(DOMAIN-SUFFIX,example),outer
  - AND,((DOMAIN,a.test),(NETWORK,UDP)),hk
  - MATCH,Streaming
listeners:
  - {name: in-mixed, type: mixed, port: 17890}
  - {name: in-socks, type: socks, port: 17891}
tunnels:
  - tcp/udp,127.0.0.1:6553,192.0.2.1:53,Auto
hosts:
  router.lan: 192.168.1.1
  nas.lan: router.lan
dns:
  enable: true
  listen: 127.0.0.1:1053
  ipv6: true
  enhanced-mode: fake-ip
  fake-ip-range: 198.19.0.1/16
  fake-ip-range6: fdfe:dcba:9877::1/64
  fake-ip-filter: ["rule-set:ads", "+.lan"]
  nameserver: [192.0.2.53, "https://192.0.2.54/dns-query#Auto"]
  fallback: ["tls://192.0.2.55"]
  fallback-filter: {geoip: false, ipcidr: [240.0.0.0/4], domain: ["+.blocked.example"]}
  default-nameserver: [192.0.2.1]
  proxy-server-nameserver: [192.0.2.2]
  nameserver-policy:
    "rule-set:ads": rcode://refused
    "+.corp.example,intra.example": [192.0.2.10]
tun:
  enable: true
  stack: system
  device: zelk0
  dns-hijack: [any:53]
sniffer:
  enable: true
  sniff:
    TLS: {ports: [443, 8443]}
    HTTP: {ports: ["80", "8080-8880"], override-destination: false}
  force-domain: ["rule-set:ads", "+.netflix.example"]
  skip-dst-address: ["rule-set:lan-nets", 172.16.0.0/12]
)";

// Gives each test a home directory holding the provider file the document names, and an IPv6
// answer that does not depend on the machine running it.
class WholeDocumentTest : public adapter::provider::TempHomeTest {
 protected:
  void SetUp() override {
    // The base goes first because the lines below build their paths from home_.
    TempHomeTest::SetUp();
    std::filesystem::create_directories(home_ + "/providers");
    std::ofstream(home_ + "/providers/local.yaml") << "proxies: [{name: fromfile, type: direct}]\n";
    // While this is set, IPv6 settings survive parsing whatever addresses the host has. Without it
    // the IPv6 assertions would pass or fail by machine.
    setenv("SKIP_SYSTEM_IPV6_CHECK", "1", 1);
  }
  void TearDown() override {
    unsetenv("SKIP_SYSTEM_IPV6_CHECK");
    // A test's hook captures its local variables by reference, so it must not stay installed once
    // the test body has returned.
    SetTemporaryUpdateGeneral(nullptr);
    TempHomeTest::TearDown();
  }

  fakes::ScopedListenerParser listeners_;
};

TEST_F(WholeDocumentTest, ParsesIntoTheRuntimeRecord) {
  auto parsed = Parse(kDocument);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  const Config& c = *parsed;

  EXPECT_EQ(c.General->MixedPort, 7890);
  EXPECT_TRUE(c.General->AllowLan);
  EXPECT_EQ(c.General->LogLevel, log::LogLevel::Warning);
  EXPECT_TRUE(c.General->Authentication.empty());
  // The credentials land in Users and leave General.Authentication empty. An entry is split at its
  // first colon, so "alice:s3cret:x" gives the password "s3cret:x", while "broken" has no colon
  // and is dropped without an error.
  EXPECT_EQ(c.Users, (std::vector<AuthUser>{{"alice", "s3cret:x"}, {"bob", "pw"}}));

  // GLOBAL, DIRECT and REJECT are not declared in the document; the parser adds them itself.
  for (const char* name : {"hk", "jp", "Auto", "Streaming", "GLOBAL", "DIRECT", "REJECT"}) {
    EXPECT_TRUE(c.Proxies.contains(name)) << name;
  }
  EXPECT_TRUE(c.Providers.contains("local"));
  // The list starts with two built-ins and goes on in document order, proxies before groups.
  // GLOBAL is missing because only a GLOBAL declared in the document is listed.
  EXPECT_EQ(*GetProxyNameList(), (std::vector<std::string>{"DIRECT", "REJECT", "hk", "jp", "Auto", "Streaming"}));

  ASSERT_EQ(c.Listeners.size(), 2u);
  // The address reads as the listener's type and port from the document, joined by a colon.
  EXPECT_EQ(c.Listeners.at("in-socks")->RawAddress(), "socks:17891");
  ASSERT_EQ(c.Tunnels.size(), 1u);
  EXPECT_EQ(c.Tunnels[0].Proxy, "Auto");
  // The single tunnel line "tcp/udp,..." stays one tunnel with two networks.
  EXPECT_EQ(c.Tunnels[0].Network, (std::vector<std::string>{"tcp", "udp"}));

  ASSERT_EQ(c.RuleProviders.size(), 3u);
  EXPECT_EQ(c.RuleProviders.at("lan-nets")->Behavior(), api::provider::RuleBehavior::IPCIDR);
  ASSERT_EQ(c.Rules.size(), 5u);
  for (const auto& rule : c.Rules) {
    EXPECT_NE(std::dynamic_pointer_cast<api::RuleWrapper>(rule), nullptr);
  }
  EXPECT_EQ(c.Rules[0]->RuleType(), api::RuleType::RuleSet);
  EXPECT_EQ(c.Rules[0]->ProviderNames(), std::vector<std::string>{"ads"});
  EXPECT_EQ(c.Rules[2]->RuleType(), api::RuleType::SubRules);
  // For a SUB-RULE the adapter is the name of the rule list to continue in, not an outbound.
  EXPECT_EQ(c.Rules[2]->Adapter(), "outer");
  EXPECT_EQ(c.Rules[4]->Adapter(), "Streaming");
  ASSERT_NE(c.SubRules, nullptr);
  EXPECT_EQ(c.SubRules->size(), 2u);
  EXPECT_EQ(c.SubRules->at("media").size(), 3u);

  auto ip = [](const char* text) { return *netio::ParseIP(text); };
  // nas.lan maps to another host name, and the lookup follows it to the address of router.lan.
  EXPECT_EQ(c.Hosts->Lookup("nas.lan"), std::vector{ip("192.168.1.1")});
  // The document has no entry for localhost; parsing supplies one.
  EXPECT_EQ(c.Hosts->Lookup("localhost"), std::vector{ip("127.0.0.1")});

  // Rule-set matchers consult the providers live in the tunnel, as after an apply.
  tunnel::UpdateRules({}, {}, c.RuleProviders);
  const DNS& dns = *c.DNS;
  EXPECT_TRUE(dns.Enable);
  EXPECT_EQ(dns.Listen, "127.0.0.1:1053");
  ASSERT_EQ(dns.NameServer.size(), 2u);
  // A missing port is filled in by scheme: 443 for https here and 853 for the tls fallback below.
  // The "#Auto" suffix is cut from the address and becomes the proxy name.
  EXPECT_EQ(dns.NameServer[1].Addr, "https://192.0.2.54:443/dns-query");
  EXPECT_EQ(dns.NameServer[1].ProxyName, "Auto");
  EXPECT_EQ(dns.Fallback[0].Addr, "192.0.2.55:853");
  // Two keys give three policies, because the key "+.corp.example,intra.example" is split at its
  // comma. A rule-set key yields a Matcher and an empty Domain, whereas the pattern keys fill
  // Domain.
  ASSERT_EQ(dns.NameServerPolicy.size(), 3u);
  EXPECT_TRUE(dns.NameServerPolicy[0].Domain.empty());
  ASSERT_NE(dns.NameServerPolicy[0].Matcher, nullptr);
  EXPECT_TRUE(dns.NameServerPolicy[0].Matcher->MatchDomain("x.ads.example"));
  EXPECT_FALSE(dns.NameServerPolicy[0].Matcher->MatchDomain("good.example"));
  EXPECT_EQ(dns.NameServerPolicy[0].NameServers[0].Net, "rcode");
  EXPECT_EQ(dns.NameServerPolicy[1].Domain, "+.corp.example");
  EXPECT_EQ(dns.NameServerPolicy[2].Domain, "intra.example");
  ASSERT_NE(dns.FakeIPPool, nullptr);
  ASSERT_NE(dns.FakeIPPool6, nullptr);            // the IPv6 check is skipped
  ASSERT_EQ(dns.FakeIPSkipper->Host.size(), 2u);  // the rule set, then the patterns
  EXPECT_TRUE(dns.FakeIPSkipper->Host[0]->MatchDomain("tracker.example"));
  EXPECT_TRUE(dns.FakeIPSkipper->Host[1]->MatchDomain("a.lan"));
  // The filter in the document lists only the rule set and "+.lan", yet the address of the
  // fallback server, port included, matches too.
  EXPECT_TRUE(dns.FakeIPSkipper->Host[1]->MatchDomain("192.0.2.55:853"));
  ASSERT_EQ(dns.FallbackIPFilter.size(), 1u);
  EXPECT_TRUE(dns.FallbackIPFilter[0]->MatchIp(ip("240.0.0.9")));
  ASSERT_EQ(dns.FallbackDomainFilter.size(), 1u);
  EXPECT_TRUE(dns.FallbackDomainFilter[0]->MatchDomain("x.blocked.example"));

  const Tun& tun = c.General->Tun;
  EXPECT_TRUE(tun.Enable);
  EXPECT_EQ(tun.Stack, api::TUNStack::System);
  EXPECT_EQ(tun.Device, "zelk0");
  EXPECT_EQ(tun.DNSHijack, std::vector<std::string>{"any:53"});
  EXPECT_EQ(tun.Inet4Address, std::vector{*IPPrefix::Parse("198.19.0.1/30")});
  EXPECT_EQ(tun.Inet6Address, std::vector{*IPPrefix::Parse("fdfe:dcba:9876::1/126")});

  const sniffer::Config& sniff = *c.Sniffer;
  EXPECT_TRUE(sniff.Enable);
  ASSERT_EQ(sniff.Sniffers.size(), 2u);
  // TLS leaves override-destination out and gets true; HTTP turns it off explicitly.
  EXPECT_TRUE(sniff.Sniffers.at(api::sniffer::Type::TLS).OverrideDest);
  EXPECT_FALSE(sniff.Sniffers.at(api::sniffer::Type::HTTP).OverrideDest);
  ASSERT_EQ(sniff.ForceDomain.size(), 2u);
  EXPECT_TRUE(sniff.ForceDomain[0]->MatchDomain("tracker.example"));
  EXPECT_TRUE(sniff.ForceDomain[1]->MatchDomain("www.netflix.example"));
  ASSERT_EQ(sniff.SkipDstAddress.size(), 2u);
  EXPECT_TRUE(sniff.SkipDstAddress[0]->MatchIp(ip("10.1.2.3")));
  EXPECT_TRUE(sniff.SkipDstAddress[1]->MatchIp(ip("172.16.9.9")));
  // The tunnel's tables outlive this test, so they are emptied to keep these providers from
  // reaching later ones.
  tunnel::UpdateRules({}, {}, {});
}

TEST_F(WholeDocumentTest, IPv6GateClearsTheRawIPv6Settings) {
  // Undoes the fixture's setting, so that the interface addresses decide again.
  unsetenv("SKIP_SYSTEM_IPV6_CHECK");
  // The only address offered is link-local (fe80::/10), which does not count as IPv6 connectivity
  // for the parser.
  SetInterfaceAddressLister([] { return Result<std::vector<IPPrefix>>(std::vector{*IPPrefix::Parse("fe80::1/64")}); });
  auto parsed = Parse(kDocument);
  // Reset before the first assertion, since a failed ASSERT returns from the test and would leave
  // the fake lister installed.
  SetInterfaceAddressLister(nullptr);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // The document asks for IPv6 in several places, but the gate wins: no IPv6 pool, no range and no
  // IPv6 tun address.
  EXPECT_EQ(parsed->DNS->FakeIPPool6, nullptr);
  EXPECT_FALSE(parsed->DNS->FakeIPRange6.has_value());
  EXPECT_TRUE(parsed->General->Tun.Inet6Address == std::nullopt);

  std::string noIPv6(kDocument);
  // The search text is 12 characters long, both newlines included. The leading newline pins it to
  // the top-level key, as the `ipv6: true` under dns is indented. That inner one stays true, and
  // the range is cleared all the same.
  noIPv6.replace(noIPv6.find("\nipv6: true\n"), 12, "\nipv6: false\n");
  auto off = Parse(noIPv6);
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_FALSE(off->DNS->FakeIPRange6.has_value());
}

TEST_F(WholeDocumentTest, GeneralSettingsAreInForceForTheParseOnly) {
  std::vector<std::string> events;
  // The hook receives the parsed general settings and returns the function that undoes them.
  // Recording both calls shows where they fall among the other parsing steps.
  SetTemporaryUpdateGeneral([&](const General& g) -> RestoreGeneral {
    events.push_back(fmt::format("apply {}", String(g.Mode)));
    return [&] { events.push_back("restore"); };
  });
  // The listener step runs after the settings are applied and before they are restored.
  SetListenerParser([&](const Mapping&) -> Result<std::shared_ptr<api::InboundListener>> {
    events.push_back("listener");
    // Failing here stops the parse between applying and restoring, the spot where a forgotten undo
    // would show.
    return Failf("stop here");
  });
  auto failed = Parse("mode: global\nlisteners: [{name: a, type: mixed}]\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "listener 0: stop here");
  // The restore runs on the error path too, after the listener step has failed.
  EXPECT_EQ(events, (std::vector<std::string>{"apply global", "listener", "restore"}));

  events.clear();
  // Drops the lambda that records "listener"; the next document has no listeners, so no parser is
  // needed.
  SetListenerParser(nullptr);
  ASSERT_TRUE(Parse("mode: direct\n"));
  // A successful parse restores as well: Parse does not leave the new settings in force for its
  // caller.
  EXPECT_EQ(events, (std::vector<std::string>{"apply direct", "restore"}));

  // A failure before the settings are applied restores nothing it did not apply.
  events.clear();
  ASSERT_FALSE(Parse("mode: nope\n"));
  // An unknown mode is refused while the general section is still being read, so the hook is never
  // called and neither event appears.
  EXPECT_TRUE(events.empty());
}

// Each broken section on top of an otherwise good document, refused with its own text.
TEST_F(WholeDocumentTest, BrokenSections) {
  // The first string is the entire document given to Parse, so whatever it leaves out is simply
  // absent. Some cases add a second section because the fault needs it: a rule set must exist
  // before its behavior can be the wrong one, and the tunnel naming `ads` shows that a rule
  // provider's name does not count as a proxy.
  const std::pair<std::string, std::string> cases[] = {
      {"external-ui-name: ../x", "external UI name is not local: ../x"},
      {"proxies: [{name: hk, type: direct}, {name: hk, type: direct}]", "proxy hk is the duplicate name"},
      {"listeners: [{name: in-a, type: mixed}, {name: in-a, type: socks}]", "listener in-a is the duplicate name"},
      {"listeners: [{name: in-a, type: mixed}, {name: in-b, type: ssh}]", "listener 1: unknown type ssh"},
      {"rule-providers: {bad: {type: inline, behavior: nope}}", "unsupported behavior type: nope"},
      {"rules: [\"DOMAIN-SUFFIX,d,PROXY\"]", "rules[0] [DOMAIN-SUFFIX,d,PROXY] error: proxy [PROXY] not found"},
      {"rules: [MATCH]", "rules[0] [MATCH] error: format invalid"},
      {"rules: [\"RULE-SET,missing,DIRECT\"]",
       "rules[0] [RULE-SET,missing,DIRECT] error: rule set [missing] not found"},
      {"rules: [\"SUB-RULE,(NETWORK,TCP),nowhere\"]",
       "rules[0] [SUB-RULE,(NETWORK,TCP),nowhere] error: sub-rule [nowhere] not found"},
      {"sub-rules: {x: [\"SUB-RULE,(NETWORK,TCP),y\"], y: [\"SUB-RULE,(NETWORK,TCP),x\"]}",
       "sub-rule error: circular references [x->y->x]"},
      {"sub-rules: {s: [\"MATCH,Nope\"]}", "sub-rules[s][0] [MATCH,Nope] error: proxy [Nope] not found"},
      {"hosts: {a.lan: b.lan, b.lan: a.lan}", "b.lan, there is a cycle in domain name mapping"},
      {"hosts: {a.lan: 7}", "value format error, must be string or array"},
      {"dns: {enable: true, nameserver: []}", "if DNS configuration is turned on, NameServer cannot be empty"},
      {"dns: {default-nameserver: [dns.example]}", "default nameserver should be pure IP"},
      {"dns: {nameserver-policy: {'rule-set:gone': 192.0.2.1}}", "not found rule-set: gone"},
      {"dns: {nameserver-policy: {'rule-set:nets': 192.0.2.1}}\n"
       "rule-providers: {nets: {type: inline, behavior: ipcidr, payload: [10.0.0.0/8]}}",
       "rule provider type error, expect domain,actual IPCIDR"},
      {"tunnels: [\"tcp,127.0.0.1:1,192.0.2.1:2,ads\"]\n"
       "rule-providers: {ads: {type: inline, behavior: domain, payload: [a.example]}}",
       "tunnel proxy ads not found"},
      {"sniffer: {sniff: {ssh: {ports: [22]}}}", "not find the sniffer[ssh]"},
      {"sniffer: {skip-src-address: ['rule-set:d']}\n"
       "rule-providers: {d: {type: inline, behavior: domain, payload: [a.example]}}",
       "error in skip-src-address, error:rule provider type error, expect ipcidr,actual Domain"},
  };
  for (const auto& [section, want] : cases) {
    auto parsed = Parse(section);
    ASSERT_FALSE(parsed) << section;
    // The whole message is compared, so a change to a prefix, an index or the punctuation of an
    // error text fails here.
    EXPECT_EQ(parsed.error().Message(), want) << section;
  }
}

// Checks which names are already known when a section is parsed, and which of two faults is
// reported. Parse stops at its first error, so the message returned tells which section was
// handled first.
TEST_F(WholeDocumentTest, OrderOfTheChecks) {
  // Rule targets see groups, and tunnels see groups but not rule providers.
  EXPECT_TRUE(
      Parse("proxy-groups: [{name: PROXY, type: select, proxies: [DIRECT]}]\n"
            "rules: [\"DOMAIN-SUFFIX,d,PROXY\"]\ntunnels: [\"tcp,127.0.0.1:1,192.0.2.1:2,PROXY\"]"));
  // A sub-rule parsed later in the map is already callable.
  EXPECT_TRUE(Parse("sub-rules: {a: [\"SUB-RULE,(NETWORK,TCP),z\"], z: [\"MATCH,DIRECT\"]}"));
  // The controller is checked before any outbound is built.
  auto first = Parse("external-ui-name: /x\nproxies: [{name: hk, type: nope}]");
  // Both the UI name and the proxy type are invalid here; had the proxies been built first, the
  // error would begin with "proxy 0".
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "external UI name is not local: /x");
  // Rules come before hosts, hosts before DNS.
  auto rulesFirst = Parse("rules: [MATCH]\nhosts: {a.lan: 7}");
  // The hosts entry is broken too, with a number as its value, but the rules error is the one
  // returned.
  ASSERT_FALSE(rulesFirst);
  EXPECT_EQ(rulesFirst.error().Message(), "rules[0] [MATCH] error: format invalid");
  auto hostsFirst = Parse("hosts: {a.lan: 7}\ndns: {default-nameserver: []}");
  ASSERT_FALSE(hostsFirst);
  EXPECT_EQ(hostsFirst.error().Message(), "value format error, must be string or array");
}

}  // namespace
}  // namespace zelk::config
