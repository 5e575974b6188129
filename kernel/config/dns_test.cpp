/*
 * Feeds small YAML documents through the raw config parser and parseDNS, then checks the resulting
 * record or the error text. ParseSection is the shared entry, and Skips asks the finished fake-IP
 * filter about a host. The GeoIP tests run in a temporary home directory and reload the country
 * database around their work, because the loaded data is shared by the whole process.
 */
#include "kernel/config/dns.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kernel/adapter/provider/test_home.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/cidr/ip_cidr_set.h"
#include "kernel/component/mmdb/mmdb.h"
#include "kernel/component/mmdb/test_writer.h"
#include "kernel/component/trie/domain_set.h"

namespace zelk::config {
namespace {

// An error from either step comes back the same way, so a refusal test can tell them apart only by
// the text. With no providers given, each RULE-SET lookup misses.
Result<DNS> ParseSection(std::string_view document, const RuleProviderTable& providers = {}) {
  auto raw = UnmarshalRawConfig(document);
  if (!raw) return Fail(raw.error());
  return parseDNS(*raw, providers);
}

// ShouldSkipped is a coroutine; RunTask drives it to its result before returning, which also keeps
// the captured references valid. Call this only for fake-ip sections, as FakeIPSkipper is null in
// other modes.
bool Skips(const DNS& dns, const std::string& host) {
  return testing::RunTask(
      [&]() -> boost::asio::awaitable<bool> { co_return co_await dns.FakeIPSkipper->ShouldSkipped(host); });
}

TEST(DNSSectionTest, Defaults) {
  auto dns = ParseSection("");
  ASSERT_TRUE(dns) << dns.error().Message();
  // Disabled, yet the lists below are filled: Enable does not stop the parsing.
  EXPECT_FALSE(dns->Enable);
  EXPECT_EQ(dns->NameServer.size(), 2u);
  EXPECT_EQ(dns->NameServer[0].Net, "https");
  EXPECT_EQ(dns->NameServer[0].Addr, "https://dns.google:443/dns-query");
  EXPECT_EQ(dns->NameServer[1].Net, "tls");
  EXPECT_EQ(dns->NameServer[1].Addr, "9.9.9.9:853");
  EXPECT_EQ(dns->DefaultNameserver.size(), 4u);
  EXPECT_EQ(dns->EnhancedMode, api::DNSMode::RedirHost);
  EXPECT_EQ(dns->FakeIPRange, IPPrefix::Parse("198.18.0.1/16").value());
  EXPECT_EQ(dns->FakeIPPool, nullptr);  // pools only in fake-ip mode
  EXPECT_EQ(dns->FakeIPSkipper, nullptr);
  EXPECT_TRUE(dns->FallbackIPFilter.empty());  // no fallback, no filter
  EXPECT_EQ(dns->IPv6Timeout, 100u);
  EXPECT_TRUE(dns->UseHosts);
}

// Only the `nameserver` entry without a proxy gains RULES. The proxy-server, direct and default
// lists are parsed with respectRules false, and proxy-server-nameserver has to be there or the
// section would be refused.
TEST(DNSSectionTest, RespectRulesGoesToTheMainListsOnly) {
  auto dns = ParseSection(R"(
dns:
  enable: true
  respect-rules: true
  nameserver: [192.0.2.1, "tls://192.0.2.2#Out"]
  proxy-server-nameserver: [192.0.2.3]
  direct-nameserver: [192.0.2.4]
  direct-nameserver-follow-policy: true
  default-nameserver: [192.0.2.5, "tls://192.0.2.6", system]
)");
  ASSERT_TRUE(dns) << dns.error().Message();
  EXPECT_EQ(dns->NameServer[0].ProxyName, "RULES");
  // The proxy named after # wins over RULES.
  EXPECT_EQ(dns->NameServer[1].ProxyName, "Out");
  EXPECT_EQ(dns->ProxyServerNameserver[0].ProxyName, "");
  EXPECT_EQ(dns->DirectNameServer[0].ProxyName, "");
  EXPECT_EQ(dns->DefaultNameserver[0].ProxyName, "");
  // This entry is no IP address; it passes the pure-IP check through its Net value.
  EXPECT_EQ(dns->DefaultNameserver[2].Net, "system");
  EXPECT_TRUE(dns->DirectFollowPolicy);
}

TEST(DNSSectionTest, Policies) {
  auto dns = ParseSection(R"(
dns:
  nameserver-policy:
    "a.example,b.example": 192.0.2.1
    "+.lan": [192.0.2.2, "tls://192.0.2.3"]
    "c.example": "192.0.2.4"
  proxy-server-nameserver: [192.0.2.9]
  proxy-server-nameserver-policy:
    "p.example": 192.0.2.8
)");
  ASSERT_TRUE(dns) << dns.error().Message();
  // Three keys give four policies, as the comma key is split in two; later indexes shift by one,
  // so "+.lan" sits at 2.
  ASSERT_EQ(dns->NameServerPolicy.size(), 4u);
  EXPECT_EQ(dns->NameServerPolicy[0].Domain, "a.example");
  EXPECT_EQ(dns->NameServerPolicy[1].Domain, "b.example");
  EXPECT_EQ(dns->NameServerPolicy[1].NameServers[0].Addr, "192.0.2.1:53");
  EXPECT_EQ(dns->NameServerPolicy[2].Domain, "+.lan");
  EXPECT_EQ(dns->NameServerPolicy[2].NameServers.size(), 2u);
  EXPECT_EQ(dns->NameServerPolicy[3].Domain, "c.example");
  // Plain domains keep their text and have no matcher; only geosite and rule-set names get one.
  EXPECT_EQ(dns->NameServerPolicy[0].Matcher, nullptr);
  ASSERT_EQ(dns->ProxyServerPolicy.size(), 1u);
  EXPECT_EQ(dns->ProxyServerPolicy[0].Domain, "p.example");
}

TEST(DNSSectionTest, FakeIPListModeFilter) {
  auto dns = ParseSection(R"(
dns:
  enhanced-mode: fake-ip
  fake-ip-range: 10.0.0.1/16
  fake-ip-filter: ["+.lan", "x.example"]
  fallback: [dns.example, 192.0.2.7]
  fallback-filter: {geoip: false, ipcidr: [240.0.0.0/4], domain: ["+.google.com"]}
  fallback-lazy-query: true
  fake-ip-ttl: 3
)");
  ASSERT_TRUE(dns) << dns.error().Message();
  ASSERT_NE(dns->FakeIPPool, nullptr);
  EXPECT_EQ(dns->FakeIPPool->IPNet().String(), "10.0.0.1/16");
  EXPECT_EQ(dns->FakeIPPool6, nullptr);
  EXPECT_EQ(dns->FakeIPTTL, 3);
  ASSERT_NE(dns->FakeIPSkipper, nullptr);
  // In blacklist mode a match means the host is skipped and gets its real address.
  EXPECT_EQ(dns->FakeIPSkipper->Mode, api::FilterMode::BlackList);
  ASSERT_EQ(dns->FakeIPSkipper->Host.size(), 1u);  // one domain set of every pattern
  EXPECT_TRUE(Skips(*dns, "a.lan"));
  EXPECT_TRUE(Skips(*dns, "x.example"));
  EXPECT_FALSE(Skips(*dns, "y.example"));
  // The fallback server's stored address enters the filter as it is.
  EXPECT_TRUE(dns->FakeIPSkipper->Host[0]->MatchDomain("dns.example:53"));
  EXPECT_TRUE(dns->FakeIPSkipper->Host[0]->MatchDomain("192.0.2.7:53"));

  ASSERT_EQ(dns->FallbackIPFilter.size(), 1u);
  EXPECT_TRUE(dns->FallbackIPFilter[0]->MatchIp(*netio::ParseIP("240.1.2.3")));
  EXPECT_FALSE(dns->FallbackIPFilter[0]->MatchIp(*netio::ParseIP("1.2.3.4")));
  ASSERT_EQ(dns->FallbackDomainFilter.size(), 1u);
  EXPECT_TRUE(dns->FallbackDomainFilter[0]->MatchDomain("www.google.com"));
  EXPECT_TRUE(dns->FallbackLazyQuery);
}

TEST(DNSSectionTest, FakeIPRuleModeFilter) {
  auto dns = ParseSection(R"(
dns:
  enhanced-mode: fake-ip
  fake-ip-filter-mode: rule
  fake-ip-filter: ["DOMAIN-SUFFIX,lan,real-ip", "DOMAIN,x.example,FAKE-IP", "MATCH,fake-ip"]
)");
  ASSERT_TRUE(dns) << dns.error().Message();
  // All three lines are kept, and the upper-case FAKE-IP passes because targets are lowercased
  // before the check.
  ASSERT_EQ(dns->FakeIPSkipper->Rules.size(), 3u);
  EXPECT_TRUE(dns->FakeIPSkipper->Host.empty());
  // A real-ip rule means skip, a fake-ip rule means do not. other.example matches neither named
  // rule and falls through to MATCH.
  EXPECT_TRUE(Skips(*dns, "a.lan"));
  EXPECT_FALSE(Skips(*dns, "x.example"));
  EXPECT_FALSE(Skips(*dns, "other.example"));
}

class DNSGeoTest : public adapter::provider::TempHomeTest {
 protected:
  // Reloads after the base teardown, so the country data of one test does not reach the next.
  void TearDown() override {
    TempHomeTest::TearDown();
    mmdb::ReloadIP();
  }
  // A country database in the home directory: 1.0.0.0/8 is in "CN".
  void WriteCountryDatabase() {
    mmdb::testing::Writer w("sing-geoip");
    w.Insert("1.0.0.0/8", "cn");
    // The stream is a temporary, so it is closed at the end of this statement and the file is
    // complete when ReloadIP runs.
    std::ofstream(home_ + "/Country.mmdb", std::ios::binary) << w.Bytes();
    mmdb::ReloadIP();
  }
};

TEST_F(DNSGeoTest, FallbackFilterFromTheCountryDatabase) {
  WriteCountryDatabase();
  // geoip is not mentioned and still applies, so it is on by default. The code CN finds the record
  // written as "cn".
  auto dns = ParseSection("dns: {fallback: [192.0.2.1], fallback-filter: {geoip-code: CN}}");
  ASSERT_TRUE(dns) << dns.error().Message();
  ASSERT_EQ(dns->FallbackIPFilter.size(), 1u);
  const auto& filter = *dns->FallbackIPFilter[0];
  EXPECT_FALSE(filter.MatchIp(*netio::ParseIP("1.2.3.4")));      // inside: keep the answer
  EXPECT_TRUE(filter.MatchIp(*netio::ParseIP("8.8.8.8")));       // outside: use the fallback
  EXPECT_FALSE(filter.MatchIp(*netio::ParseIP("192.168.1.1")));  // local addresses never
}

// No database in the home directory and none to download: refused, and quickly.
TEST_F(DNSGeoTest, FallbackFilterWithoutADatabase) {
  const auto start = std::chrono::steady_clock::now();
  // A fallback server alone is enough to need the database, since geoip is on by default.
  auto dns = ParseSection("dns: {fallback: [192.0.2.1]}");
  ASSERT_FALSE(dns);
  EXPECT_TRUE(dns.error().Message().starts_with("load GeoIP dns fallback filter error, ")) << dns.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Each pair is a document and its expected error. An empty text asks only for a refusal; those
// four cases wrap a message from another component, and their prefixes are checked after the loop.
TEST(DNSSectionTest, RefusedSections) {
  const std::pair<const char*, const char*> cases[] = {
      {"dns: {enable: true, nameserver: []}", "if DNS configuration is turned on, NameServer cannot be empty"},
      {"dns: {respect-rules: true}", "if “respect-rules” is turned on, “proxy-server-nameserver” cannot be empty"},
      {"dns: {proxy-server-nameserver-policy: {a.example: 192.0.2.1}}",
       "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"},
      {"dns: {default-nameserver: []}", "default nameserver should have at least one nameserver"},
      {"dns: {default-nameserver: [dns.example]}", "default nameserver should be pure IP"},
      {"dns: {fake-ip-range: 'fd00::1/64'}", "dns.fake-ip-range must be a IPv4 prefix"},
      {"dns: {fake-ip-range6: '10.0.0.1/8'}", "dns.fake-ip-range6 must be a IPv6 prefix"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-range: ''}",
       "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {"dns: {nameserver: [ftp://x]}", "DNS NameServer[0] unsupport scheme: ftp"},
      {"dns: {nameserver-policy: {'a.example.': 192.0.2.1}}", ""},
      {"dns: {nameserver-policy: {'a.example': {x: 1}}}", "value format error, must be string or array"},
      {"dns: {fallback: [192.0.2.1], fallback-filter: {geoip: false, ipcidr: [ok/1]}}", ""},
      {"dns: {fallback: [192.0.2.1], fallback-filter: {geoip: false, domain: ['a..b']}}", ""},
      {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['DOMAIN,a,x']}",
       "dns.fake-ip-filter[0] [DOMAIN,a,x] error: invalid action 'x', must be 'fake-ip' or 'real-ip'"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['NETWORK,tcp,real-ip']}",
       "dns.fake-ip-filter[0] [NETWORK,tcp,real-ip] error: rule type 'NETWORK' not supported, only "
       "domain-based rules allowed"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['RULE-SET,gone,real-ip']}",
       "dns.fake-ip-filter[0] [RULE-SET,gone,real-ip] error: rule-set 'gone' not found"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['DOMAIN-REGEX,(,real-ip']}", ""},
  };
  for (const auto& [document, want] : cases) {
    auto dns = ParseSection(document);
    // ASSERT ends the whole test at the first document that is accepted, since the line below
    // would have no error to read; a differing text only records a failure and goes on.
    ASSERT_FALSE(dns) << document;
    if (*want != '\0') EXPECT_EQ(dns.error().Message(), want) << document;
  }
  // The wrapped texts keep their prefixes.
  EXPECT_TRUE(ParseSection("dns: {nameserver-policy: {'a.example.': 192.0.2.1}}")
                  .error()
                  .Message()
                  .starts_with("dns.nameserver-policy[0]: invalid domain"));
  // The first range is valid, so the reported index must be 1, the position of ok/1 in the list.
  EXPECT_TRUE(ParseSection("dns: {fallback: [192.0.2.1], fallback-filter: {geoip: false, ipcidr: "
                           "[10.0.0.0/8, ok/1]}}")
                  .error()
                  .Message()
                  .starts_with("DNS FallbackIP[1] format error: "));
  EXPECT_TRUE(ParseSection("dns: {fallback: [192.0.2.1], fallback-filter: {geoip: false, domain: "
                           "['a..b']}}")
                  .error()
                  .Message()
                  .starts_with("DNS FallbackDomain[0] format error: invalid domain"));
  // The pattern opens a group that is never closed, so building the rule fails; the message still
  // quotes the whole line.
  EXPECT_TRUE(ParseSection("dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, "
                           "fake-ip-filter: ['DOMAIN-REGEX,(,real-ip']}")
                  .error()
                  .Message()
                  .starts_with("dns.fake-ip-filter[0] [DOMAIN-REGEX,(,real-ip] error: "));
}

}  // namespace
}  // namespace zelk::config
