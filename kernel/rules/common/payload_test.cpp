#include "kernel/rules/common/payload.h"

#include <gtest/gtest.h>

namespace zelk::rules::common {
namespace {

TEST(ParseRulePayloadTest, SplitsLines) {
  struct Case {
    std::string line;
    bool needTarget;
    RuleLineParts want;
  };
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const RuleLineParts got = ParseRulePayload(c.line, c.needTarget);
    EXPECT_EQ(got.Keyword, c.want.Keyword);
    EXPECT_EQ(got.Payload, c.want.Payload);
    EXPECT_EQ(got.Target, c.want.Target);
    EXPECT_EQ(got.Params, c.want.Params);
  }
}

}  // namespace
}  // namespace zelk::rules::common
