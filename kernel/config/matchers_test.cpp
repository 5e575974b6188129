/*
 * Checks how entry lists, DNS policy keys and fake-IP rules turn into matchers backed by rule
 * providers. The fixture parses four inline providers and keeps them in two places: the table that
 * the parsers check names against, and the tunnel that the finished matchers read. The tests
 * therefore cover both the refusal of a name while parsing and real matching afterwards.
 */
#include "kernel/config/matchers.h"

#include <gtest/gtest.h>

#include "kernel/config/dns.h"
#include "kernel/config/rules.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::config {
namespace {

// Offers two domain providers, one of IP prefixes and one classical provider that holds a rule of
// each kind, so each test can pair a list with a fitting, a mixed or a wrong behaviour.
class MatcherListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto raw = UnmarshalRawConfig(R"(
rule-providers:
  d1: {type: inline, behavior: domain, payload: ["+.one.example"]}
  d2: {type: inline, behavior: domain, payload: ["two.example"]}
  nets: {type: inline, behavior: ipcidr, payload: [10.0.0.0/8]}
  mixed: {type: inline, behavior: classical, payload: ["DOMAIN,c.example", "IP-CIDR,192.0.2.0/24"]}
)");
    ASSERT_TRUE(raw);
    auto providers = parseRuleProviders(*raw);
    ASSERT_TRUE(providers) << providers.error().Message();
    providers_ = std::move(*providers);
    // Rule-set matchers read the providers live in the tunnel.
    tunnel::UpdateRules({}, {}, providers_);
  }
  // The tunnel's rule state is shared by the whole process, so it is emptied to keep these
  // providers out of the next test.
  void TearDown() override { tunnel::UpdateRules({}, {}, {}); }

  RuleProviderTable providers_;
};

TEST_F(MatcherListsTest, DomainListOrder) {
  // The upper-case prefix shows that case is ignored. One entry naming d1 and d2 fills places 0
  // and 1, mixed takes place 2, and the plain patterns from both sides of it meet in place 3.
  auto list =
      parseDomain({"a.example", "RULE-SET:d1,d2", "+.b.example", "rule-set:mixed"}, nullptr, "test.list", providers_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 4u);  // three rule sets in entry order, then one domain set
  EXPECT_TRUE((*list)[0]->MatchDomain("x.one.example"));
  EXPECT_FALSE((*list)[0]->MatchDomain("two.example"));
  EXPECT_TRUE((*list)[1]->MatchDomain("two.example"));
  EXPECT_TRUE((*list)[2]->MatchDomain("c.example"));
  EXPECT_TRUE((*list)[3]->MatchDomain("a.example"));
  EXPECT_TRUE((*list)[3]->MatchDomain("x.b.example"));
  EXPECT_NE(std::dynamic_pointer_cast<const trie::DomainSet>((*list)[3]), nullptr);

  // The caller's builder is filled further and built last.
  trie::DomainSetBuilder builder;
  ASSERT_TRUE(builder.Insert("given.example"));
  // The list itself has no plain pattern, so the second matcher exists only because the builder
  // already held one.
  auto withBuilder = parseDomain({"rule-set:d2"}, &builder, "test.list", providers_);
  ASSERT_TRUE(withBuilder);
  ASSERT_EQ(withBuilder->size(), 2u);
  EXPECT_TRUE((*withBuilder)[1]->MatchDomain("given.example"));

  auto empty = parseDomain({}, nullptr, "test.list", providers_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(MatcherListsTest, DomainListRefusals) {
  // Geo and rule-set failures quote the entry after its index, while a refused pattern gives just
  // the index; the good entry in front proves that the index moves.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"ok.example", "rule-set:gone"}, "test.list[1] \"rule-set:gone\": not found rule-set: gone"},
      {{"rule-set:nets"}, "test.list[0] \"rule-set:nets\": rule provider type error, expect domain,actual IPCIDR"},
      {{"ok.example", "bad..example"}, "test.list[1]: invalid domain \"bad..example\": label 2 is empty"},
  };
  for (const auto& [entries, want] : cases) {
    auto list = parseDomain(entries, nullptr, "test.list", providers_);
    ASSERT_FALSE(list) << entries.back();
    EXPECT_EQ(list.error().Message(), want);
  }
}

TEST_F(MatcherListsTest, IPList) {
  auto list = parseIPCIDR({"172.16.0.0/12", "rule-set:nets", "fd00::/8", "rule-set:mixed"}, "test.ips", providers_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  auto ip = [](const char* text) { return *netio::ParseIP(text); };
  EXPECT_TRUE((*list)[0]->MatchIp(ip("10.1.1.1")));
  EXPECT_TRUE((*list)[1]->MatchIp(ip("192.0.2.9")));
  EXPECT_TRUE((*list)[2]->MatchIp(ip("172.20.0.1")));
  EXPECT_TRUE((*list)[2]->MatchIp(ip("fd01::1")));
  EXPECT_FALSE((*list)[2]->MatchIp(ip("8.8.8.8")));

  auto bad = parseIPCIDR({"rule-set:d1"}, "test.ips", providers_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "rule provider type error, expect ipcidr,actual Domain");
  auto gone = parseIPCIDR({"rule-set:gone"}, "test.ips", providers_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "not found rule-set: gone");
  // Only the failure is checked here, since the text comes from the CIDR set.
  EXPECT_FALSE(parseIPCIDR({"10.0.0.0/8", "not-a-prefix"}, "test.ips", providers_));
}

TEST_F(MatcherListsTest, PolicyKeysNamingRuleSets) {
  auto raw = UnmarshalRawConfig(R"(
dns:
  nameserver-policy:
    "rule-set:d1,d2": 192.0.2.1
    "RULE-SET:mixed": 192.0.2.2
)");
  ASSERT_TRUE(raw);
  auto policies = parseNameServerPolicy(raw->DNS.NameServerPolicy, "dns.nameserver-policy", providers_, false, false);
  ASSERT_TRUE(policies) << policies.error().Message();
  // A key that names two rule sets becomes two policies, and the second key adds the third.
  ASSERT_EQ(policies->size(), 3u);
  for (const auto& p : *policies) {
    // A policy made from a rule set carries its matcher and leaves the domain text empty.
    EXPECT_TRUE(p.Domain.empty());
    ASSERT_NE(p.Matcher, nullptr);
  }
  EXPECT_TRUE((*policies)[0].Matcher->MatchDomain("a.one.example"));
  EXPECT_TRUE((*policies)[1].Matcher->MatchDomain("two.example"));
  EXPECT_TRUE((*policies)[2].Matcher->MatchDomain("c.example"));
  EXPECT_EQ((*policies)[2].NameServers[0].Addr, "192.0.2.2:53");
}

TEST_F(MatcherListsTest, FakeIPRuleSets) {
  auto rules = parseFakeIPRules({"RULE-SET,d1,real-ip", "RULE-SET,mixed,fake-ip"}, providers_);
  ASSERT_TRUE(rules) << rules.error().Message();
  EXPECT_EQ(rules->size(), 2u);
  // A fake-IP rule has its own wording for the refused behaviour, with the index and the rule as
  // written.
  auto refused = parseFakeIPRules({"RULE-SET,nets,real-ip"}, providers_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "dns.fake-ip-filter[0] [RULE-SET,nets,real-ip] error: rule-set behavior is IPCIDR, "
            "must be domain or classical");
}

}  // namespace
}  // namespace zelk::config
