/*
 * Checks how rule lines and sub-rule lists become rule objects, using a small proxy table parsed
 * from a document text. The fixture fills that table before a test body runs, and its two helpers
 * pass lines or whole documents to parseRules and parseSubRules with the same proxies and an empty
 * provider table. The tests then look at rule types, payloads and targets, at the exact error
 * texts, and at how long a sub-rule table lives through the rules that call into it.
 */
#include "kernel/config/rules.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/api/rule.h"
#include "kernel/config/proxies.h"
#include "kernel/rules/parse.h"

namespace zelk::config {
namespace {

// A fatal assertion in SetUp keeps the test body from running, so the tests can rely on PROXY and
// Group being in proxies_.
class RuleSectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto raw = UnmarshalRawConfig(R"(
proxies: [{name: PROXY, type: direct}]
proxy-groups: [{name: Group, type: select, proxies: [PROXY, DIRECT]}]
)");
    ASSERT_TRUE(raw);
    auto parsed = parseProxies(*raw);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    proxies_ = std::move(parsed->Proxies);
  }

  // The label does two things that the tests rely on: it starts the error texts, as in rules[0],
  // and it decides whether the rules come back wrapped. With sub-rules[x] the same MATCH line
  // gives a bare rule.
  Result<RuleList> Rules(std::vector<std::string> lines, const SubRuleTablePtr& subRules = nullptr,
                         std::string_view label = "rules") {
    return parseRules(lines, proxies_, providers_, subRules, label);
  }

  // A document that cannot be read comes back as an error of the same Result type, so callers need
  // only one check.
  Result<SubRuleTablePtr> SubRules(std::string_view document) {
    auto raw = UnmarshalRawConfig(document);
    if (!raw) return Fail(raw.error());
    return parseSubRules(*raw, proxies_, providers_);
  }

  ProxyTable proxies_;
  RuleProviderTable providers_;
};

TEST_F(RuleSectionsTest, TopLevelRulesAreWrappedInOrder) {
  // The second line has blanks around its fields and a lower-case type name, and must still give
  // DomainKeyword with the target Group. In the AND line the commas inside the parentheses belong
  // to the payload, so the target is DIRECT.
  auto rules =
      Rules({"DOMAIN-SUFFIX,a.test,PROXY", " domain-keyword , Abc , Group ",
             "AND,((DOMAIN,b.test),(NETWORK,TCP)),DIRECT", "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "MATCH,DIRECT"});
  ASSERT_TRUE(rules) << rules.error().Message();
  ASSERT_EQ(rules->size(), 5u);
  for (const auto& rule : *rules) {
    EXPECT_NE(std::dynamic_pointer_cast<api::RuleWrapper>(rule), nullptr);
  }
  EXPECT_EQ((*rules)[0]->RuleType(), api::RuleType::DomainSuffix);
  EXPECT_EQ((*rules)[1]->RuleType(), api::RuleType::DomainKeyword);
  EXPECT_EQ((*rules)[1]->Adapter(), "Group");
  EXPECT_EQ((*rules)[2]->RuleType(), api::RuleType::AND);
  EXPECT_EQ((*rules)[2]->Adapter(), "DIRECT");
  EXPECT_EQ((*rules)[3]->RuleType(), api::RuleType::IPCIDR);
  EXPECT_EQ((*rules)[4]->RuleType(), api::RuleType::Match);

  // Sub-rule lists hold bare rules.
  auto bare = Rules({"MATCH,DIRECT"}, nullptr, "sub-rules[x]");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::dynamic_pointer_cast<api::RuleWrapper>(bare->front()), nullptr);
}

// The lines are split in place; every rule keeps its own payload and target after the
// document's texts are gone.
TEST_F(RuleSectionsTest, RulesOutliveTheLinesTheyWereReadFrom) {
  // Held by pointer so that the texts can be destroyed while the rules are still in use.
  auto lines = std::make_unique<std::vector<std::string>>(std::vector<std::string>{
      "DOMAIN-SUFFIX,Sub.Example.COM,PROXY", "DST-PORT,8080-8090,Group", "IP-CIDR6,2001:db8::/32,PROXY,no-resolve",
      "OR,((DOMAIN,b.test),(DST-PORT,443)),Group", "PROCESS-NAME-REGEX,^a,b$,DIRECT", "MATCH,Group"});
  auto rules = Rules(*lines);
  ASSERT_TRUE(rules) << rules.error().Message();
  // Filling each line with x at its old length needs no larger buffer, so a view kept by a rule
  // would read changed text and fail the comparison. The reset below then frees the buffers as
  // well.
  for (std::string& line : *lines) line.assign(line.size(), 'x');
  lines.reset();
  // Pairs of payload and target, in line order. The domain suffix comes back in lower case, the OR
  // payload is written out anew with its parts joined by ||, the comma inside ^a,b$ stays in the
  // payload, and MATCH has an empty payload.
  const std::pair<std::string, std::string> want[] = {
      {"sub.example.com", "PROXY"}, {"8080-8090", "Group"},
      {"2001:db8::/32", "PROXY"},   {"((Domain,b.test) || (DstPort,443))", "Group"},
      {"^a,b$", "DIRECT"},          {"", "Group"},
  };
  ASSERT_EQ(rules->size(), std::size(want));
  for (std::size_t i = 0; i < rules->size(); ++i) {
    EXPECT_EQ((*rules)[i]->Payload(), want[i].first) << i;
    EXPECT_EQ((*rules)[i]->Adapter(), want[i].second) << i;
  }
}

TEST_F(RuleSectionsTest, RefusedLines) {
  // The number in the message is the zero-based place in the list: in the second case MATCH,DIRECT
  // parses at 0, so the lone MATCH is reported as rules[1]. An empty expected text means that only
  // the start of the message is compared.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"DOMAIN-SUFFIX,d,NOPE"}, "rules[0] [DOMAIN-SUFFIX,d,NOPE] error: proxy [NOPE] not found"},
      {{"MATCH,DIRECT", "MATCH"}, "rules[1] [MATCH] error: format invalid"},
      {{"DOMAIN,a.test"}, "rules[0] [DOMAIN,a.test] error: format invalid"},
      {{"SUB-RULE,(NETWORK,TCP),nowhere"},
       "rules[0] [SUB-RULE,(NETWORK,TCP),nowhere] error: sub-rule [nowhere] not found"},
      {{"IP-CIDR,nope,DIRECT"}, ""},
      {{"BOGUS,x,DIRECT"}, "rules[0] [BOGUS,x,DIRECT] error: unsupported rule type: BOGUS"},
  };
  for (const auto& [lines, want] : cases) {
    auto rules = Rules(lines);
    ASSERT_FALSE(rules) << lines.back();
    if (want.empty()) {
      EXPECT_TRUE(rules.error().Message().starts_with("rules[0] [IP-CIDR,nope,DIRECT] error: "))
          << rules.error().Message();
    } else {
      EXPECT_EQ(rules.error().Message(), want);
    }
  }
}

TEST_F(RuleSectionsTest, SubRulesCallEachOtherWherever) {
  // List a calls z, which is written after it, so the name z must be known before the rules of a
  // are checked.
  auto table = SubRules(R"(
sub-rules:
  a: ["SUB-RULE,(NETWORK,TCP),z", "MATCH,DIRECT"]
  z: ["DOMAIN,z.test,PROXY"]
rules: ["SUB-RULE,(NETWORK,UDP),a"]
)");
  ASSERT_TRUE(table) << table.error().Message();
  ASSERT_EQ((*table)->size(), 2u);
  EXPECT_EQ((*table)->at("a").size(), 2u);
  EXPECT_EQ((*table)->at("a").front()->RuleType(), api::RuleType::SubRules);
  // The finished table has to be passed in here; without it a top-level SUB-RULE line has no list
  // to find under its name.
  auto top = Rules({"SUB-RULE,(NETWORK,UDP),a"}, *table);
  EXPECT_TRUE(top) << top.error().Message();
}

// The table must stay alive while a top-level rule calls into it, and must go when that rule goes.
// List a calls b inside the same table, so the final expiry also shows that a table's own rules do
// not keep it alive.
TEST_F(RuleSectionsTest, SubRuleTableIsFreedWithItsLastUser) {
  std::weak_ptr<const SubRuleTable> weak;
  {
    auto table = SubRules(R"(sub-rules: {a: ["SUB-RULE,(NETWORK,TCP),b"], b: ["SUB-RULE,(NETWORK,UDP),a"]})");
    ASSERT_FALSE(table);  // a circle, but built before the check
  }
  RuleList top;
  {
    auto table = SubRules(R"(sub-rules: {a: ["SUB-RULE,(NETWORK,TCP),b"], b: ["MATCH,DIRECT"]})");
    ASSERT_TRUE(table) << table.error().Message();
    weak = *table;
    auto rules = Rules({"SUB-RULE,(NETWORK,UDP),a"}, *table);
    ASSERT_TRUE(rules);
    // Once this block ends, the local table pointer and the result are gone, and top is the only
    // owner left in the test.
    top = std::move(*rules);
  }
  EXPECT_FALSE(weak.expired());  // the top-level rule keeps it
  top.clear();
  EXPECT_TRUE(weak.expired());
}

TEST_F(RuleSectionsTest, RefusedSubRules) {
  // A circle is reported as the path walked, ending with the repeated name: x calls y and y calls
  // x, giving x->y->x. For a bad line the label carries both the list name and the place, so
  // sub-rules[x][1] is the second line of x.
  const std::pair<const char*, const char*> cases[] = {
      {R"(sub-rules: {x: ["SUB-RULE,(NETWORK,TCP),y"], y: ["SUB-RULE,(NETWORK,TCP),x"]})",
       "sub-rule error: circular references [x->y->x]"},
      {R"(sub-rules: {x: ["SUB-RULE,(NETWORK,TCP),x"]})", "sub-rule error: circular references [x->x]"},
      {R"(sub-rules: {x: ["MATCH,DIRECT", "DOMAIN,a.test,NOPE"]})",
       "sub-rules[x][1] [DOMAIN,a.test,NOPE] error: proxy [NOPE] not found"},
      {R"(sub-rules: {"": ["MATCH,DIRECT"]})", "sub-rule name is empty"},
  };
  for (const auto& [document, want] : cases) {
    auto table = SubRules(document);
    ASSERT_FALSE(table) << document;
    EXPECT_EQ(table.error().Message(), want);
  }
}

TEST_F(RuleSectionsTest, CircleCheckFollowsOnlySubRuleRules) {
  auto table = SubRules(R"(sub-rules: {x: ["MATCH,DIRECT"]})");
  ASSERT_TRUE(table);
  // A table whose list calls a name it lacks, as only a broken table could.
  SubRuleTable broken = **table;
  // ParseRule accepts the target gone although the table lacks it, whereas parseRules refuses an
  // unknown name. That is why the rule is built directly here.
  auto call = rules::ParseRule("SUB-RULE", "(NETWORK,TCP)", "gone", {}, *table);
  ASSERT_TRUE(call) << call.error().Message();
  broken["x"].push_back(*call);
  // The list now holds MATCH at 0 and the call at 1, hence sub-rule[1:x] in the message. DIRECT,
  // the target of the MATCH rule, is not looked up as a sub-rule name.
  auto r = verifySubRuleCircularReferences("x", broken, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sub-rule[1:x] error: [gone] not found");
}

}  // namespace
}  // namespace zelk::config
