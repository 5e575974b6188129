#include "kernel/rules/logic/logic.h"

#include <gtest/gtest.h>

#include <set>

#include "kernel/common/testing/run_task.h"
#include "kernel/rules/common/payload.h"
#include "kernel/rules/parse.h"

namespace zelk::rules::logic {
namespace {

Result<api::RulePtr> Parse(std::string_view line, common::SubRuleMapPtr subRules = nullptr) {
  const auto parts = common::ParseRulePayload(line, true);
  return ParseRule(parts.Keyword, parts.Payload(), parts.Target, parts.Params, subRules);
}

struct Connection {
  api::Metadata md;
  int resolves = 0;
  std::set<std::string> passRule;  // adapters that lead to a pass-rule outbound
  api::RuleMatchHelper helper;
  Connection(std::string host, api::NetWork network) {
    md.Host = std::move(host);
    md.NetWork = network;
    md.DstPort = 443;
    helper.ResolveIP = [this]() -> netio::Task<void> {
      ++resolves;
      md.DstIP = *netio::ParseIP("10.0.0.1");
      co_return;
    };
    helper.CheckPassRule = [this](const std::string& name) { return passRule.count(name) > 0; };
  }
  api::MatchResult Run(api::Rule& rule) {
    return testing::RunTask([&] { return rule.Match(md, helper); });
  }
};

TEST(LogicRuleTest, NestingAndShortCircuit) {
  struct Case {
    std::string line;
    std::string host;
    api::NetWork network;
    bool matched;
    int resolves;
  };
  using api::NetWork;
  const std::vector<Case> cases = {
      {"AND,((DOMAIN,a.test),(NETWORK,TCP)),X", "a.test", NetWork::TCP, true, 0},
      {"AND,((DOMAIN,a.test),(NETWORK,TCP)),X", "a.test", NetWork::UDP, false, 0},
      // The second inner rule is never reached, so the address is never resolved.
      {"AND,((DOMAIN,b.test),(IP-CIDR,10.0.0.0/8)),X", "a.test", NetWork::TCP, false, 0},
      {"AND,((DOMAIN,a.test),(IP-CIDR,10.0.0.0/8)),X", "a.test", NetWork::TCP, true, 1},
      {"OR,((DOMAIN,a.test),(IP-CIDR,10.0.0.0/8)),X", "a.test", NetWork::TCP, true, 0},
      {"AND,((OR,((DST-PORT,80),(DST-PORT,443))),(NOT,((IP-CIDR,10.0.0.0/8,no-resolve)))),X", "a.test", NetWork::TCP,
       true, 0},
      {"NOT,((AND,((DOMAIN,a.test),(NOT,((NETWORK,UDP)))))),X", "a.test", NetWork::UDP, true, 0},
      // One level of parentheses: no inner rules at all.
      {"AND,(DOMAIN,b.test),X", "a.test", NetWork::TCP, true, 0},
      {"OR,(DOMAIN,a.test),X", "a.test", NetWork::TCP, false, 0},
      // Text between groups is ignored; balanced parentheses inside a group are skipped.
      {"OR,((DOMAIN,b.test) x (DOMAIN,a.test)),X", "a.test", NetWork::TCP, true, 0},
      {"AND,((DOMAIN-REGEX,^(a|b)\\.test$)),X", "b.test", NetWork::TCP, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto rule = Parse(c.line);
    ASSERT_TRUE(rule.has_value()) << rule.error().Message();
    Connection conn(c.host, c.network);
    const auto m = conn.Run(**rule);
    EXPECT_EQ(m.Matched, c.matched);
    EXPECT_EQ(m.Adapter, c.matched ? "X" : "");
    EXPECT_EQ(conn.resolves, c.resolves);
  }
  auto two = Parse("OR,((DOMAIN,b.test) x (DOMAIN,a.test)),X");
  EXPECT_EQ(dynamic_cast<Logic&>(**two).Rules().size(), 2u);
  auto nested = Parse("AND,((OR,((DST-PORT,80),(DST-PORT,443))),(NOT,((NETWORK,udp)))),X");
  EXPECT_EQ((*nested)->Payload(), "((OR,((DstPort,80) || (DstPort,443))) && (NOT,(!(Network,udp))))");
}

TEST(LogicRuleTest, Errors) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"AND,DOMAIN,a.test,X", "payload format error"},
      {"AND,((DOMAIN,a.test)),(NETWORK,TCP)),X", "missing '('"},
      {"AND,(((DOMAIN,a.test),(NETWORK,TCP)),X", "format error is missing )"},
      {"AND,((,a.test)),X", "[,a.test] format is error"},
      {"OR,((MATCH,X)),X", "unsupported rule type [MATCH] on logic rule"},
      {"AND,((SUB-RULE,(NETWORK,TCP),y)),X", "unsupported rule type [SUB-RULE] on logic rule"},
      {"AND,((NOT,((DOMAIN,a.test),(DOMAIN,b.test)))),X", "not rule must contain one rule"},
      {"AND,((DOMAIN,a.test),(NETWORK,all)),X", "unsupported network type, only TCP/UDP"},
      {"AND,((FOO,a)),X", "unsupported rule type: FOO"},
      {"NOT,(DOMAIN,a.test),X", "not rule must contain one rule"},
      {"SUB-RULE,NETWORK,UDP,list1", "Sub-Rule rule must contain one rule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto rule = Parse(c.line);
    ASSERT_FALSE(rule.has_value());
    EXPECT_EQ(rule.error().Message(), c.error);
  }
}

TEST(LogicRuleTest, SubRuleListsSkipPassRulesAndNest) {
  auto lists = std::make_shared<common::SubRuleMap>();
  common::SubRuleMapPtr shared = lists;
  // Rules inside the lists get a view that does not own them, or the lists would own
  // themselves and never be freed.
  const common::SubRuleMapPtr view(common::SubRuleMapPtr(), lists.get());
  // A list may name one defined later: the map is filled after the rule is built.
  auto top = *Parse("SUB-RULE,(NETWORK,UDP),outer", shared);
  (*lists)["outer"] = {*Parse("DOMAIN,a.test,PASS-RULE"), *Parse("DOMAIN,a.test,Passing"),
                       *Parse("SUB-RULE,(DOMAIN-SUFFIX,test),inner", view), *Parse("MATCH,Last")};
  (*lists)["inner"] = {*Parse("DOMAIN,c.test,Inner"), *Parse("DOMAIN,d.test,Passing")};
  (*lists)["empty"] = {*Parse("DOMAIN,zzz,Z")};
  EXPECT_EQ(top->Payload(), "(NETWORK,UDP)");
  EXPECT_EQ(top->Adapter(), "outer");

  struct Case {
    std::string host;
    api::NetWork network;
    bool matched;
    std::string adapter;
  };
  using api::NetWork;
  const std::vector<Case> cases = {
      {"a.test", NetWork::TCP, false, ""},     // the condition fails
      {"a.test", NetWork::UDP, true, "Last"},  // PASS-RULE and a pass-rule outbound skipped
      {"c.test", NetWork::UDP, true, "Inner"},
      {"d.test", NetWork::UDP, true, "Last"},  // inner list's only match passes: outer goes on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Connection conn(c.host, c.network);
    conn.passRule = {"Passing"};
    const auto m = conn.Run(*top);
    EXPECT_EQ(m.Matched, c.matched);
    EXPECT_EQ(m.Adapter, c.adapter);
  }
  // Nothing in the list matches, or no list of that name: the top-level list goes on.
  for (const char* line : {"SUB-RULE,(NETWORK,TCP),empty", "SUB-RULE,(NETWORK,TCP),absent"}) {
    Connection conn("a.test", NetWork::TCP);
    EXPECT_FALSE(conn.Run(**Parse(line, shared)).Matched) << line;
  }
}

}  // namespace
}  // namespace zelk::rules::logic
