/*
 * Checks how rule lines are split and who owns the resulting text. The first test runs a table of
 * lines through ParseRulePayload and compares the four parts by value. The second looks at
 * lifetime: a copy and a move of the parts are read after the original is destroyed, and pointers
 * are compared to show that single items are not copied.
 */
#include "kernel/rules/common/payload.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::rules::common {
namespace {

TEST(ParseRulePayloadTest, SplitsLines) {
  struct Want {
    std::string Keyword;
    std::string Payload;
    std::string Target;
    std::vector<std::string> Params;
  };
  struct Case {
    std::string line;
    bool needTarget;
    Want want;
  };
  // Wanted fields are keyword, payload, target and parameters. MATCH takes its target whatever
  // needTarget says and drops further items. For a comma-holding keyword the last item is the
  // target, even when it looks like a parameter, as in the AND line ending in no-resolve.
  const std::vector<Case> cases = {
      {"MATCH,DIRECT", true, {"MATCH", "", "DIRECT", {}}},
      {"MATCH", true, {"MATCH", "", "", {}}},
      {"MATCH,DIRECT,x", false, {"MATCH", "", "DIRECT", {}}},
      {"DOMAIN,a.test", true, {"DOMAIN", "a.test", "", {}}},
      {"DOMAIN,a.test,no-resolve", false, {"DOMAIN", "a.test", "", {"no-resolve"}}},
      {"domain-suffix, A.Test ,Proxy", true, {"DOMAIN-SUFFIX", "A.Test", "Proxy", {}}},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve,src", true, {"IP-CIDR", "10.0.0.0/8", "DIRECT", {"no-resolve", "src"}}},
      // Only spaces are trimmed, not tabs.
      {"DOMAIN,\ta.test ,X", true, {"DOMAIN", "\ta.test", "X", {}}},
      {"AND, ((DOMAIN, a.test), (NETWORK, TCP)), Proxy", true, {"AND", "((DOMAIN,a.test),(NETWORK,TCP))", "Proxy", {}}},
      {"AND,((DOMAIN,a.test),(NETWORK,TCP)),Proxy,no-resolve",
       true,
       {"AND", "((DOMAIN,a.test),(NETWORK,TCP)),Proxy", "no-resolve", {}}},
      {"DOMAIN-REGEX,^a{1,3}$", false, {"DOMAIN-REGEX", "^a{1,3}$", "", {}}},
      {"PROCESS-PATH-REGEX,a,b,T", true, {"PROCESS-PATH-REGEX", "a,b", "T", {}}},
      {"", true, {"", "", "", {}}},
      // More items than the splitter keeps in place.
      {"IP-CIDR,10.0.0.0/8,DIRECT,a,b,c,d,e", true, {"IP-CIDR", "10.0.0.0/8", "DIRECT", {"a", "b", "c", "d", "e"}}},
      {"OR,(a),(b),(c),(d),(e),(f),T", true, {"OR", "(a),(b),(c),(d),(e),(f)", "T", {}}},
      {"NOT,,T", true, {"NOT", "", "T", {}}},
      {"SUB-RULE,T", true, {"SUB-RULE", "", "T", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The parts hold views into c.line, which cases keeps alive through the checks.
    const RuleLineParts got = ParseRulePayload(c.line, c.needTarget);
    EXPECT_EQ(got.Keyword, c.want.Keyword);
    EXPECT_EQ(got.Payload(), c.want.Payload);
    EXPECT_EQ(got.Target, c.want.Target);
    EXPECT_EQ(got.Params, c.want.Params);
  }
}

// A payload joined from several items belongs to the parts, so a copy or a move still reads it
// after the original is gone; a single item is a view into the line.
TEST(ParseRulePayloadTest, JoinedPayloadTravelsWithTheParts) {
  const std::string line = "AND,((DOMAIN,a.test),(NETWORK,TCP)),Proxy";
  std::optional<RuleLineParts> copied;
  std::optional<RuleLineParts> moved;
  {
    RuleLineParts parts = ParseRulePayload(line, true);
    copied = parts;
    // The move comes after the copy, since it may leave parts without its text.
    moved = std::move(parts);
  }
  EXPECT_EQ(copied->Payload(), "((DOMAIN,a.test),(NETWORK,TCP))");
  EXPECT_EQ(moved->Payload(), "((DOMAIN,a.test),(NETWORK,TCP))");
  // Without a target the last item, Proxy, stays in the payload.
  const RuleLineParts single = ParseRulePayload(line, false);
  EXPECT_EQ(single.Payload(), "((DOMAIN,a.test),(NETWORK,TCP)),Proxy");
  const std::string text = "DOMAIN,a.test,X";
  const RuleLineParts domain = ParseRulePayload(text, true);
  // DOMAIN and its comma take 7 characters, and a.test with its comma 7 more, so the target starts
  // at 14.
  EXPECT_EQ(domain.Payload().data(), text.data() + 7);
  EXPECT_EQ(domain.Target.data(), text.data() + 14);
}

}  // namespace
}  // namespace zelk::rules::common
