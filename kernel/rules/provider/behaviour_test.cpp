// Every behaviour read from every form it has, and the entries each behaviour refuses.
#include <gtest/gtest.h>

#include "kernel/rules/parse.h"
#include "kernel/rules/provider/classical_strategy.h"
#include "kernel/rules/provider/ipcidr_strategy.h"
#include "kernel/rules/provider/mrs.h"
#include "kernel/rules/provider/parse.h"
#include "kernel/rules/provider/test_support.h"

namespace zelk::rules::provider {
namespace {

using cp::RuleBehavior;
using cp::RuleFormat;
using testing::LogRecorder;

// An empty host or ip means the connection lacks that part, so one table can cover names,
// addresses and both together.
struct Probe {
  std::string host, ip;
  uint16_t port = 0;
  bool want = false;
};

struct BehaviourCase {
  RuleBehavior behavior;
  std::vector<std::string> entries;
  int count;
  std::vector<Probe> probes;
};

// The domain probes tell the wildcards apart: "+.b.test" takes b.test and names at any depth below
// it, while ".c.test" and "*.d.test" leave out the bare name. "B.test" shows that case does not
// matter. In the classical set b.test matches on port 443 but not on 80, because the AND rule
// needs both of its parts.
const BehaviourCase kCases[] = {
    {RuleBehavior::Domain,
     {"a.test", "+.b.test", ".c.test", "*.d.test"},
     4,
     {{"a.test", "", 0, true},
      {"x.a.test", "", 0, false},
      {"B.test", "", 0, true},
      {"x.y.b.test", "", 0, true},
      {"c.test", "", 0, false},
      {"x.c.test", "", 0, true},
      {"x.d.test", "", 0, true},
      {"d.test", "", 0, false},
      {"", "10.0.0.1", 0, false}}},
    {RuleBehavior::IPCIDR,
     {"10.0.0.0/8", "192.168.1.0/24", "2001:db8::/32", "192.168.2.0/24"},
     4,
     {{"", "10.200.0.1", 0, true},
      {"", "11.0.0.1", 0, false},
      {"", "192.168.2.9", 0, true},
      {"", "192.168.3.1", 0, false},
      {"", "2001:db8::1", 0, true},
      {"", "2001:db9::1", 0, false},
      {"a.test", "", 0, false}}},
    {RuleBehavior::Classical,
     {"DOMAIN-SUFFIX,a.test", "IP-CIDR,10.0.0.0/8,no-resolve", "DST-PORT,8443", "AND,((DOMAIN,b.test),(DST-PORT,443))"},
     4,
     {{"x.a.test", "", 0, true},
      {"b.test", "", 443, true},
      {"b.test", "", 80, false},
      {"", "10.1.2.3", 0, true},
      {"c.test", "192.0.2.1", 8443, true},
      {"c.test", "192.0.2.1", 80, false}}},
};

ParseRuleFunc RealParser() { return rules::ParseRule; }

// The leading comment line must not become an entry, or the expected count and the probes would no
// longer hold for the text form.
std::string TextOf(const std::vector<std::string>& entries) {
  std::string out = "# generated\n";
  for (const auto& e : entries) out += e + "\n";
  return out;
}

// The quotes are needed because a plain YAML scalar cannot start with "*", as "*.d.test" does.
// Entries are not escaped, so none may hold a single quote. The name key checks that keys other
// than payload are passed over.
std::string YamlOf(const std::vector<std::string>& entries) {
  std::string out = "name: test\npayload:\n";
  for (const auto& e : entries) out += "  - '" + e + "'\n";
  return out;
}

bool Matches(const RuleStrategy& s, const Probe& p) {
  api::Metadata m;
  m.Host = p.host;
  // The parse result is dereferenced unchecked, so a probe address must be valid. With an empty ip
  // DstIP stays unset, which is how the address set is asked about a connection without an
  // address.
  if (!p.ip.empty()) m.DstIP = *netio::ParseIP(p.ip);
  m.DstPort = p.port;
  return testing::RunMatch(s, m);
}

// Uses EXPECT so that one wrong probe does not hide the others; form names the input form in the
// failure text.
void ExpectProbes(const BehaviourCase& c, const RuleStrategy& s, std::string_view form) {
  EXPECT_EQ(s.Count(), c.count) << form;
  for (const Probe& p : c.probes) {
    EXPECT_EQ(Matches(s, p), p.want) << form << " " << p.host << " " << p.ip << ":" << p.port;
  }
}

TEST(Behaviours, EachFormReadsTheSameSet) {
  for (const BehaviourCase& c : kCases) {
    SCOPED_TRACE(std::string(cp::String(c.behavior)));
    // Each form fills a new strategy, so nothing left from an earlier form can make a probe pass.
    auto text = RulesParse(TextOf(c.entries), NewStrategy(c.behavior, RealParser()), RuleFormat::TextRule);
    ASSERT_TRUE(text) << text.error().Message();
    ExpectProbes(c, **text, "text");
    auto yaml = RulesParse(YamlOf(c.entries), NewStrategy(c.behavior, RealParser()), RuleFormat::YamlRule);
    ASSERT_TRUE(yaml) << yaml.error().Message();
    ExpectProbes(c, **yaml, "yaml");
    ExpectProbes(c, *RulesParseInline(c.entries, NewStrategy(c.behavior, RealParser())), "inline");

    // Encoding fails for the classical strategy and leaves empty content here. The expected error
    // is still "invalid format" and not an end-of-stream one, because the strategy is checked for
    // a binary form before the content is opened.
    auto file = EncodeMrs(**text);
    auto mrs = RulesParse(file.value_or(""), NewStrategy(c.behavior, RealParser()), RuleFormat::MrsRule);
    if (c.behavior == RuleBehavior::Classical) {
      ASSERT_FALSE(mrs);
      EXPECT_EQ(mrs.error().Message(), "invalid format");
      continue;
    }
    ASSERT_TRUE(mrs) << mrs.error().Message();
    ExpectProbes(c, **mrs, "mrs");
  }
}

TEST(Behaviours, IpCidrMrsAcrossBehaviours) {
  auto cidr = RulesParseInline({"10.0.0.0/8"}, std::make_shared<IpCidrStrategy>());
  auto file = EncodeMrs(*cidr);
  ASSERT_TRUE(file);
  // The behaviour byte in the header is compared before the body is read, so address data never
  // reaches the domain reader. The domain strategy needs no rule parser, hence the null.
  auto asDomain = RulesParse(*file, NewStrategy(RuleBehavior::Domain, nullptr), RuleFormat::MrsRule);
  ASSERT_FALSE(asDomain);
  EXPECT_EQ(asDomain.error().Message(), "invalid behavior");
  auto asCidr = RulesParse(*file, std::make_shared<IpCidrStrategy>(), RuleFormat::MrsRule);
  ASSERT_TRUE(asCidr);
  EXPECT_TRUE(testing::MatchIp(**asCidr, "10.9.9.9"));

  // Neither Reset nor Insert has run, so there is no set to write yet.
  IpCidrStrategy empty;
  std::string out;
  trie::StringSink sink(out);
  auto w = empty.WriteMrs(sink);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "nil cidrSet");
}

TEST(Behaviours, IpCidrDumpGivesCoveringPrefixes) {
  auto s = std::make_shared<IpCidrStrategy>();
  RulesParseInline({"10.0.0.0/9", "10.128.0.0/9", "192.168.0.1/32", "192.168.0.2/31"}, s);
  std::vector<std::string> dumped;
  s->DumpMrs([&](const std::string& e) {
    dumped.push_back(e);
    return true;
  });
  EXPECT_EQ(dumped, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.1/32", "192.168.0.2/31"}));
}

TEST(Behaviours, RefusedEntries) {
  LogRecorder logs;
  // An address without a prefix length is refused, and the entry after it is still taken.
  auto cidr = RulesParseInline({"10.0.0.1", "10.0.0.0/8"}, std::make_shared<IpCidrStrategy>());
  EXPECT_EQ(cidr->Count(), 1);
  EXPECT_EQ(logs.WaitWarning("Ipcidr"), "invalid Ipcidr:[10.0.0.1]");

  // Only the DOMAIN line survives, its extra third field doing no harm. MATCH and RULE-SET are
  // refused by keyword, the last line by the rule parser.
  auto classical = RulesParseInline({"MATCH,DIRECT", "RULE-SET,x", "DOMAIN,a.test,DIRECT", "IP-CIDR,not-an-address"},
                                    NewStrategy(RuleBehavior::Classical, RealParser()));
  EXPECT_EQ(classical->Count(), 1);
  EXPECT_TRUE(testing::MatchHost(*classical, "a.test"));
  EXPECT_EQ(logs.WaitWarning("[MATCH,DIRECT]"),
            "parse classical rule [MATCH,DIRECT] error: unsupported rule type on classical "
            "rule-set: MATCH");
  EXPECT_NE(logs.WaitWarning("[RULE-SET,x]"), "");
  EXPECT_NE(logs.WaitWarning("[IP-CIDR,not-an-address]"), "");
}

// The classical set hands the helper on: an address rule without no-resolve resolves.
TEST(Behaviours, ClassicalResolvesThroughTheHelper) {
  auto s = RulesParseInline({"IP-CIDR,10.0.0.0/8"}, NewStrategy(RuleBehavior::Classical, RealParser()));
  api::Metadata m;
  m.Host = "resolved.test";
  api::RuleMatchHelper helper;
  // The resolver writes its answer into the same metadata that is being matched, so m has to
  // outlive the helper.
  helper.ResolveIP = [&m]() -> netio::Task<void> {
    m.DstIP = *netio::ParseIP("10.0.0.7");
    co_return;
  };
  EXPECT_TRUE(testing::RunMatch(*s, m, helper));
  auto cidr = RulesParseInline({"10.0.0.0/8"}, std::make_shared<IpCidrStrategy>());
  // The match above left the resolved address in m. Without clearing it, this set would match even
  // if it never called the helper.
  m.DstIP.reset();
  EXPECT_TRUE(testing::RunMatch(*cidr, m, helper));
  m.DstIP.reset();
  // Without a resolver the address stays unset, and a set of prefixes cannot match.
  EXPECT_FALSE(testing::RunMatch(*cidr, m));
}

}  // namespace
}  // namespace zelk::rules::provider
