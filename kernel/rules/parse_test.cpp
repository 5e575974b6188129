#include "kernel/rules/parse.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "kernel/common/testing/run_task.h"
#include "kernel/log/log.h"
#include "kernel/rules/common/payload.h"

namespace zelk::rules {
namespace {

using constant::Metadata;
using constant::RuleType;

netio::IPAddr IP(const char* text) { return *netio::ParseIP(text); }

// The tunnel's side of one selection: resolving gives 1.2.3.4 for a host, the owner is
// firefox of uid 1000; both count how often a rule asked.
struct FakeTunnel {
  int resolves = 0;
  int lookups = 0;
  std::string processPath = "/usr/lib/firefox/firefox";
  uint32_t uid = 1000;
  constant::RuleMatchHelper helper;

  explicit FakeTunnel(Metadata& md) {
    helper.ResolveIP = [this, &md]() -> netio::Task<void> {
      ++resolves;
      if (!md.Host.empty() && !md.DstIP) md.DstIP = IP("1.2.3.4");
      co_return;
    };
    helper.FindProcess = [this, &md]() -> netio::Task<void> {
      ++lookups;
      md.ProcessPath = processPath;
      md.Process = processPath.substr(processPath.rfind('/') + 1);
      md.Uid = uid;
      co_return;
    };
  }
};

// A TCP connection from 192.168.1.5:50000 through the HTTP inbound "in-http" (port 7890) to
// www.a.test:443, destination address not yet known.
Metadata Connection() {
  Metadata md;
  md.NetWork = constant::NetWork::TCP;
  md.Type = constant::Type::HTTP;
  md.SrcIP = IP("192.168.1.5");
  md.SrcPort = 50000;
  md.DstPort = 443;
  md.InPort = 7890;
  md.InName = "in-http";
  md.InUser = "alice";
  md.Host = "www.a.test";
  md.DSCP = 10;
  return md;
}

Result<constant::RulePtr> Parse(std::string_view line, common::SubRuleMapPtr subRules = nullptr) {
  const auto parts = common::ParseRulePayload(line, true);
  return ParseRule(parts.Keyword, parts.Payload, parts.Target, parts.Params, subRules);
}

struct Outcome {
  constant::MatchResult result;
  int resolves = 0;
  int lookups = 0;
};

Outcome Evaluate(constant::Rule& rule, Metadata& md) {
  FakeTunnel tunnel(md);
  Outcome out;
  out.result = testing::RunTask([&] { return rule.Match(md, tunnel.helper); });
  out.resolves = tunnel.resolves;
  out.lookups = tunnel.lookups;
  return out;
}

enum class Needs { Nothing, Address, Process };

class RuleKeywordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RULE-SET belongs to the rule-set package; a fake set holding the one host stands in.
    SetRuleSetConstructor([this](std::string_view provider, std::string_view target,
                                 bool source, bool noResolve, const common::ParseRuleFunc& parse)
                              -> Result<constant::RulePtr> {
      ruleSetFlags_ = {source, noResolve};
      auto inner = parse("DOMAIN", "www.a.test", target, {}, nullptr);
      if (!inner) return inner;
      return std::make_shared<FakeRuleSet>(std::string(provider), *inner);
    });
    auto lists = std::make_shared<common::SubRuleMap>();
    (*lists)["list1"].push_back(*Parse("DOMAIN-SUFFIX,a.test,FromList"));
    subRules_ = lists;
  }
  void TearDown() override { SetRuleSetConstructor(nullptr); }

  struct FakeRuleSet final : common::Base {
    FakeRuleSet(std::string name, constant::RulePtr inner)
        : name_(std::move(name)), inner_(std::move(inner)) {}
    std::string Adapter() const override { return inner_->Adapter(); }
    netio::Task<constant::MatchResult> Match(Metadata& md,
                                             const constant::RuleMatchHelper& h) override {
      co_return co_await inner_->Match(md, h);
    }
    std::string Payload() const override { return name_; }
    std::vector<std::string> ProviderNames() const override { return {name_}; }
    constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }
    std::string name_;
    constant::RulePtr inner_;
  };

  std::pair<bool, bool> ruleSetFlags_{};
  common::SubRuleMapPtr subRules_;
};

TEST_F(RuleKeywordsTest, EveryKeywordMatchesItsConnectionOnly) {
  using Change = std::function<void(Metadata&)>;
  const Change same = [](Metadata&) {};
  struct Case {
    std::string line;
    RuleType type;
    std::string payload;
    Needs needs;
    Change hit;   // applied to Connection(): must match
    Change miss;  // must not match; empty for MATCH
    std::string adapter = "X";
  };
  const std::vector<Case> cases = {
      {"DOMAIN,WWW.A.test,X", RuleType::Domain, "www.a.test", Needs::Nothing, same,
       [](Metadata& m) { m.Host = "a.test"; }},
      {"DOMAIN-SUFFIX,a.test,X", RuleType::DomainSuffix, "a.test", Needs::Nothing, same,
       [](Metadata& m) { m.Host = "wwwa.test"; }},
      {"DOMAIN-KEYWORD,w.a,X", RuleType::DomainKeyword, "w.a", Needs::Nothing, same,
       [](Metadata& m) { m.Host = "a.test"; }},
      {"DOMAIN-WILDCARD,*.a.t?st,X", RuleType::DomainWildcard, "*.a.t?st", Needs::Nothing, same,
       [](Metadata& m) { m.Host = "a.test"; }},
      // The sniffed host wins over the host the connection was opened with.
      {"DOMAIN-REGEX,^(www|api)\\.A,X", RuleType::DomainRegex, "^(www|api)\\.A", Needs::Nothing,
       [](Metadata& m) { m.Host = "x.test", m.SniffHost = "api.a.test"; },
       [](Metadata& m) { m.SniffHost = "x.a.test"; }},
      {"IP-CIDR,1.2.3.4/8,X", RuleType::IPCIDR, "1.2.3.4/8", Needs::Address, same,
       [](Metadata& m) { m.DstIP = IP("2.2.3.4"); }},
      {"IP-CIDR,1.0.0.0/8,X,no-resolve", RuleType::IPCIDR, "1.0.0.0/8", Needs::Nothing,
       [](Metadata& m) { m.DstIP = IP("1.200.0.1"); }, same},
      {"IP-CIDR6,2001:db8:0::/32,X", RuleType::IPCIDR, "2001:db8::/32", Needs::Address,
       [](Metadata& m) { m.DstIP = IP("2001:db8::1"); },
       [](Metadata& m) { m.DstIP = IP("::ffff:1.2.3.4"); }},
      {"IP-CIDR,192.168.0.0/16,X,src", RuleType::SrcIPCIDR, "192.168.0.0/16", Needs::Nothing,
       same, [](Metadata& m) { m.SrcIP = IP("10.0.0.1"); }},
      {"SRC-IP-CIDR,192.168.1.0/24,X", RuleType::SrcIPCIDR, "192.168.1.0/24", Needs::Nothing,
       same, [](Metadata& m) { m.SrcIP = IP("192.168.2.5"); }},
      {"IP-SUFFIX,0.0.0.4/2,X", RuleType::IPSuffix, "0.0.0.4/2", Needs::Address, same,
       [](Metadata& m) { m.DstIP = IP("10.1.2.6"); }},
      {"SRC-IP-SUFFIX,0.0.0.5/8,X", RuleType::SrcIPSuffix, "0.0.0.5/8", Needs::Nothing, same,
       [](Metadata& m) { m.SrcIP = IP("192.168.1.6"); }},
      {"SRC-PORT,49000-51000,X", RuleType::SrcPort, "49000-51000", Needs::Nothing, same,
       [](Metadata& m) { m.SrcPort = 51001; }},
      {"DST-PORT,80/443/8000-8080,X", RuleType::DstPort, "80/443/8000-8080", Needs::Nothing,
       [](Metadata& m) { m.DstPort = 8080; }, [](Metadata& m) { m.DstPort = 8081; }},
      {"IN-PORT,7890,X", RuleType::InPort, "7890", Needs::Nothing, same,
       [](Metadata& m) { m.InPort = 7891; }},
      {"DSCP,8-12,X", RuleType::DSCP, "8-12", Needs::Nothing, same,
       [](Metadata& m) { m.DSCP = 13; }},
      {"IN-USER,bob/ alice,X", RuleType::InUser, "bob/ alice", Needs::Nothing, same,
       [](Metadata& m) { m.InUser = "Alice"; }},
      {"IN-NAME,in-http,X", RuleType::InName, "in-http", Needs::Nothing, same,
       [](Metadata& m) { m.InName = "in-socks"; }},
      {"IN-TYPE,socks/http,X", RuleType::InType, "SOCKS/HTTP", Needs::Nothing,
       [](Metadata& m) { m.Type = constant::Type::Socks4; },
       [](Metadata& m) { m.Type = constant::Type::HTTPS; }},
      {"REMATCH-NAME,r1/r2,X", RuleType::RematchName, "r1/r2", Needs::Nothing,
       [](Metadata& m) { m.RematchName = "r2"; }, same},
      {"NETWORK,udp,X", RuleType::Network, "udp", Needs::Nothing,
       [](Metadata& m) { m.NetWork = constant::NetWork::UDP; }, same},
      {"PROCESS-NAME,Firefox,X", RuleType::ProcessName, "Firefox", Needs::Process, same,
       nullptr},
      {"PROCESS-PATH,/usr/lib/firefox/firefox,X", RuleType::ProcessPath,
       "/usr/lib/firefox/firefox", Needs::Process, same, nullptr},
      {"PROCESS-NAME-REGEX,^fire,X", RuleType::ProcessNameRegex, "^fire", Needs::Process, same,
       nullptr},
      {"PROCESS-PATH-REGEX,/LIB/,X", RuleType::ProcessPathRegex, "/LIB/", Needs::Process, same,
       nullptr},
      {"PROCESS-NAME-WILDCARD,fire*,X", RuleType::ProcessNameWildcard, "fire*", Needs::Process,
       same, nullptr},
      {"PROCESS-PATH-WILDCARD,/usr/*/FIREFOX,X", RuleType::ProcessPathWildcard,
       "/usr/*/FIREFOX", Needs::Process, same, nullptr},
      {"UID,500-1500,X", RuleType::Uid, "500-1500", Needs::Process, same, nullptr},
      {"RULE-SET,hosts,X", RuleType::RuleSet, "hosts", Needs::Nothing, same,
       [](Metadata& m) { m.Host = "b.test"; }},
      {"SUB-RULE,(NETWORK,UDP),list1", RuleType::SubRules, "(NETWORK,UDP)", Needs::Nothing,
       [](Metadata& m) { m.NetWork = constant::NetWork::UDP; }, same, "FromList"},
      {"AND,((DOMAIN,www.a.test),(NETWORK,TCP)),X", RuleType::AND,
       "((Domain,www.a.test) && (Network,tcp))", Needs::Nothing, same,
       [](Metadata& m) { m.NetWork = constant::NetWork::UDP; }},
      {"OR,((DST-PORT,80),(DST-PORT,443)),X", RuleType::OR,
       "((DstPort,80) || (DstPort,443))", Needs::Nothing, same,
       [](Metadata& m) { m.DstPort = 22; }},
      {"NOT,((IP-CIDR,10.0.0.0/8,no-resolve)),X", RuleType::NOT, "(!(IPCIDR,10.0.0.0/8))",
       Needs::Nothing, same, [](Metadata& m) { m.DstIP = IP("10.9.9.9"); }},
      {"MATCH,X", RuleType::Match, "", Needs::Nothing, same, nullptr},
  };
  // Process rules miss for another owner (below).
  const std::set<RuleType> processKinds = {
      RuleType::ProcessName, RuleType::ProcessPath, RuleType::ProcessNameRegex,
      RuleType::ProcessPathRegex, RuleType::ProcessNameWildcard, RuleType::ProcessPathWildcard,
      RuleType::Uid};

  std::set<std::string> keywords;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    keywords.insert(common::ParseRulePayload(c.line, true).Keyword);
    auto rule = Parse(c.line, subRules_);
    ASSERT_TRUE(rule.has_value()) << rule.error().Message();
    EXPECT_EQ((*rule)->RuleType(), c.type);
    EXPECT_EQ((*rule)->Payload(), c.payload);

    Metadata hit = Connection();
    c.hit(hit);
    const bool unresolved = !hit.DstIP;
    const Outcome h = Evaluate(**rule, hit);
    EXPECT_TRUE(h.result.Matched);
    EXPECT_EQ(h.result.Adapter, c.adapter);
    // The address is asked for only by destination rules without no-resolve and only while
    // it is unknown; the owner only by the process rules.
    EXPECT_EQ(h.resolves, c.needs == Needs::Address && unresolved ? 1 : 0);
    EXPECT_EQ(h.lookups, c.needs == Needs::Process ? 1 : 0);

    if (processKinds.count(c.type)) {
      Metadata miss = Connection();
      FakeTunnel tunnel(miss);
      tunnel.processPath = "/usr/bin/curl";
      tunnel.uid = 2000;
      const auto m = testing::RunTask([&] { return (*rule)->Match(miss, tunnel.helper); });
      EXPECT_FALSE(m.Matched);
      EXPECT_EQ(m.Adapter, "");
      EXPECT_EQ(tunnel.lookups, 1);
      continue;
    }
    if (!c.miss) continue;
    Metadata miss = Connection();
    c.miss(miss);
    const bool missUnresolved = !miss.DstIP;
    const Outcome m = Evaluate(**rule, miss);
    EXPECT_FALSE(m.result.Matched);
    EXPECT_EQ(m.result.Adapter, "");
    EXPECT_EQ(m.resolves, c.needs == Needs::Address && missUnresolved ? 1 : 0);
    EXPECT_EQ(m.lookups, 0);
  }
  EXPECT_EQ(ruleSetFlags_, std::make_pair(false, false));
  const std::set<std::string> all = {
      "DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-WILDCARD", "DOMAIN-REGEX",
      "IP-CIDR", "IP-CIDR6", "SRC-IP-CIDR", "IP-SUFFIX", "SRC-IP-SUFFIX", "SRC-PORT",
      "DST-PORT", "IN-PORT", "DSCP", "IN-USER", "IN-NAME", "IN-TYPE", "PROCESS-NAME",
      "PROCESS-PATH", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX", "PROCESS-NAME-WILDCARD",
      "PROCESS-PATH-WILDCARD", "REMATCH-NAME", "NETWORK", "UID", "RULE-SET", "SUB-RULE", "AND",
      "OR", "NOT", "MATCH"};
  EXPECT_EQ(keywords, all);
}

TEST_F(RuleKeywordsTest, SourceAndNoResolveParameters) {
  struct Case {
    std::string line;
    RuleType type;
    std::pair<bool, bool> ruleSetFlags;
  };
  // Parameters compare case-sensitively; "src" implies no-resolve.
  const std::vector<Case> cases = {
      {"IP-CIDR,1.2.3.0/24,X,NO-RESOLVE", RuleType::IPCIDR, {}},
      {"IP-SUFFIX,0.0.0.4/8,X,src", RuleType::SrcIPSuffix, {}},
      {"RULE-SET,hosts,X,no-resolve", RuleType::RuleSet, {false, true}},
      {"RULE-SET,hosts,X,src", RuleType::RuleSet, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto rule = Parse(c.line);
    ASSERT_TRUE(rule.has_value());
    EXPECT_EQ((*rule)->RuleType(), c.type);
    if (c.type == RuleType::RuleSet) EXPECT_EQ(ruleSetFlags_, c.ruleSetFlags);
  }
  // NO-RESOLVE is no parameter: the host is resolved and 1.2.3.4 matches.
  Metadata md = Connection();
  EXPECT_TRUE(Evaluate(**Parse(cases[0].line), md).result.Matched);
  EXPECT_EQ(md.DstIP, IP("1.2.3.4"));
}

TEST(RuleParseTest, ErrorsCarryTheirTexts) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"DOMAIN,,X", "missing subsequent parameters: DOMAIN"},
      {"FOO,bar,X", "unsupported rule type: FOO"},
      {"IP-CIDR,1.2.3.4,X", "payloadRule error"},
      {"IP-CIDR,1.2.3.4/33,X", "payloadRule error"},
      {"IP-CIDR,fe80::1%eth0/64,X", "payloadRule error"},
      {"IP-SUFFIX,abc/8,X", "payloadRule error"},
      {"DST-PORT,*,X", "payloadRule error"},
      {"DST-PORT,80-x,X", "payloadRule error, invalid range: 80-x"},
      {"UID,a,X", "payloadRule error, invalid range: a"},
      {"DSCP,64,X", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,1--2,X", "parse DSCP rule fail: invalid range: 1--2"},
      {"IN-USER,a//b,X", "in user couldn't be empty"},
      {"IN-NAME,/,X", "in name couldn't be empty"},
      {"IN-TYPE,http/ ,X", "in type couldn't be empty"},
      {"IN-TYPE,http/bogus,X", "unknown type: BOGUS"},
      {"REMATCH-NAME,a/,X", "rematch name couldn't be empty"},
      {"NETWORK,all,X", "unsupported network type, only TCP/UDP"},
      {"AND,((DOMAIN,a.test),(NETWORK,TCP)),Proxy,no-resolve", "payload format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto rule = Parse(c.line);
    ASSERT_FALSE(rule.has_value());
    EXPECT_EQ(rule.error().Message(), c.error);
  }
  // A bad expression fails with the engine's message.
  EXPECT_FALSE(Parse("DOMAIN-REGEX,(,X").has_value());
  EXPECT_FALSE(Parse("PROCESS-NAME-REGEX,a[,X").has_value());
  // Without a constructor installed, RULE-SET is not offered.
  EXPECT_EQ(Parse("RULE-SET,x,X").error().Message(), "unsupported rule type: RULE-SET");
}

TEST(RuleParseTest, UnknownOwnerLogsAndDoesNotMatch) {
  auto rule = *Parse("UID,1000-2000,X");
  Metadata md = Connection();
  FakeTunnel tunnel(md);
  tunnel.uid = 0;
  auto sub = log::Subscribe();
  EXPECT_FALSE(testing::RunTask([&] { return rule->Match(md, tunnel.helper); }).Matched);
  bool logged = false;
  for (int i = 0; i < 20 && !logged; ++i) {
    auto e = sub.ReceiveFor(std::chrono::milliseconds(50));
    logged = e && e->Payload == "[UID] could not get uid from www.a.test";
  }
  log::UnSubscribe(sub);
  EXPECT_TRUE(logged);
}

TEST(RuleParseTest, IPRulesEdges) {
  struct Case {
    std::string line;
    std::string address;
    bool matched;
  };
  const std::vector<Case> cases = {
      {"IP-SUFFIX,0.0.0.5/8,X", "10.1.2.5", true},
      {"IP-SUFFIX,0.0.0.5/8,X", "10.1.2.6", false},
      {"IP-SUFFIX,0.0.0.4/2,X", "10.1.2.8", true},
      {"IP-SUFFIX,0.0.0.1/0,X", "9.9.9.9", true},
      {"IP-SUFFIX,0.0.0.1/0,X", "::9", false},
      {"IP-CIDR,1.2.3.4/8,X", "1.200.0.1", true},
      {"IP-CIDR,1.2.3.4/8,X", "::ffff:1.2.3.4", false},
      {"IP-CIDR,fe80::/10,X", "fe80::1%1", true},
      {"IP-CIDR,0.0.0.0/0,X", "::", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " " + c.address);
    Metadata md = Connection();
    md.DstIP = IP(c.address.c_str());
    EXPECT_EQ(Evaluate(**Parse(c.line), md).result.Matched, c.matched);
  }
}

TEST(RuleParseTest, WildcardEdges) {
  Metadata none = Connection();
  none.Host.clear();
  EXPECT_TRUE(Evaluate(**Parse("DOMAIN-WILDCARD,*,X"), none).result.Matched);
  Metadata bare = Connection();
  bare.Host = "b.test";
  EXPECT_FALSE(Evaluate(**Parse("DOMAIN-WILDCARD,*.b.test,X"), bare).result.Matched);
  bare.Host = "a.a.b.test";
  EXPECT_TRUE(Evaluate(**Parse("DOMAIN-WILDCARD,*.b.test,X"), bare).result.Matched);
  // The owner could not be found: empty name, no match for a non-empty pattern.
  Metadata md = Connection();
  FakeTunnel tunnel(md);
  tunnel.processPath = "";
  auto rule = *Parse("PROCESS-NAME-WILDCARD,?*,X");
  EXPECT_FALSE(testing::RunTask([&] { return rule->Match(md, tunnel.helper); }).Matched);
}

}  // namespace
}  // namespace zelk::rules
