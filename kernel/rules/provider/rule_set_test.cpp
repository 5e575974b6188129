#include "kernel/rules/provider/rule_set.h"

#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"
#include "kernel/rules/provider/provider.h"
#include "kernel/rules/provider/test_tunnel.h"

namespace zelk::rules::provider {
namespace {

// Records what the rule hands over: whether resolving was allowed and which addresses it saw.
class RecordingProvider final : public cp::RuleProvider {
 public:
  std::string Name() const override { return "rec"; }
  cp::ProviderType Type() const override { return cp::ProviderType::Rule; }
  cp::VehicleType VehicleType() const override { return cp::VehicleType::Inline; }
  netio::Task<Result<void>> Initial() override { co_return Result<void>{}; }
  netio::Task<Result<void>> Update() override { co_return Result<void>{}; }
  cp::RuleBehavior Behavior() const override { return cp::RuleBehavior::IPCIDR; }
  int Count() const override { return 1; }
  std::any Strategy() const override { return {}; }
  netio::Task<bool> Match(api::Metadata& m, const api::RuleMatchHelper& h) override {
    sawResolve = static_cast<bool>(h.ResolveIP);
    sawDst = api::IPString(m.DstIP);
    sawDstPort = m.DstPort;
    sawHost = m.Host;
    // The address is the fixture's source, so a full match through the rule succeeds only when the
    // source was put in the destination's place.
    co_return sawDst == "192.168.1.2";
  }
  bool sawResolve = false;
  std::string sawDst, sawHost;
  uint16_t sawDstPort = 0;
};

class RuleSetTest : public ::testing::Test {
 protected:
  RuleSetTest() {
    tunnel_->Add(rec_);
    tunnel_->Add(NewInlineProvider("hosts", cp::RuleBehavior::Domain, {"+.a.test"}, nullptr));
    m_.Host = "dst.test";
    m_.SrcIP = *netio::ParseIP("192.168.1.2");
    m_.SrcPort = 40000;
    m_.DstIP = *netio::ParseIP("203.0.113.9");
    m_.DstPort = 443;
    // Does nothing when called; the tests on "rec" only look at whether a resolver was handed
    // over.
    helper_.ResolveIP = []() -> netio::Task<void> { co_return; };
  }
  api::MatchResult Run(RuleSet& r) {
    return zelk::testing::RunTask([&]() { return r.Match(m_, helper_); });
  }

  testing::ScopedTunnel tunnel_;
  std::shared_ptr<RecordingProvider> rec_ = std::make_shared<RecordingProvider>();
  api::Metadata m_;
  api::RuleMatchHelper helper_;
};

TEST_F(RuleSetTest, DestinationWithAndWithoutResolving) {
  auto plain = NewRuleSet("rec", "Proxy", false, false);
  // No match, as the recorder is shown the real destination and not 192.168.1.2.
  EXPECT_FALSE(Run(*plain).Matched);
  EXPECT_TRUE(rec_->sawResolve);
  EXPECT_EQ(rec_->sawDst, "203.0.113.9");

  auto noResolve = NewRuleSet("rec", "Proxy", false, true);
  EXPECT_FALSE(Run(*noResolve).Matched);
  EXPECT_FALSE(rec_->sawResolve);
  EXPECT_EQ(noResolve->RuleType(), api::RuleType::RuleSet);
  EXPECT_EQ(noResolve->Payload(), "rec");
  EXPECT_EQ(noResolve->ProviderNames(), std::vector<std::string>{"rec"});
}

TEST_F(RuleSetTest, SourceMatchSwapsForTheMatchOnly) {
  // The last argument leaves resolving allowed, so the checks on NoResolveIP and sawResolve show
  // that the source flag alone forbids it.
  auto src = NewRuleSet("rec", "Proxy", true, false);
  EXPECT_TRUE(src->NoResolveIP());
  auto r = Run(*src);
  EXPECT_TRUE(r.Matched);
  EXPECT_EQ(r.Adapter, "Proxy");
  EXPECT_FALSE(rec_->sawResolve);
  EXPECT_EQ(rec_->sawDst, "192.168.1.2");
  // The ports are exchanged together with the addresses.
  EXPECT_EQ(rec_->sawDstPort, 40000);
  EXPECT_EQ(rec_->sawHost, "dst.test");
  // After the match the caller's metadata must read as before, or later rules would judge the
  // connection by the wrong end.
  EXPECT_EQ(api::IPString(m_.DstIP), "203.0.113.9");
  EXPECT_EQ(api::IPString(m_.SrcIP), "192.168.1.2");
  EXPECT_EQ(m_.DstPort, 443);
}

TEST_F(RuleSetTest, ProvidersAreFoundByName) {
  auto hosts = NewRuleSet("hosts", "DIRECT", false, false);
  m_.Host = "x.a.test";
  EXPECT_TRUE(Run(*hosts).Matched);
  m_.Host = "b.test";
  EXPECT_FALSE(Run(*hosts).Matched);
  // "+.a.test" covers the domain itself as well as the names below it.
  EXPECT_TRUE(hosts->MatchDomain("a.test"));
  EXPECT_FALSE(hosts->MatchDomain("b.test"));
  // Only an address is set here, so a domain set has nothing to compare.
  EXPECT_FALSE(hosts->MatchIp(*netio::ParseIP("192.168.1.2")));
  auto rec = NewRuleSet("rec", "DIRECT", false, false);
  EXPECT_TRUE(rec->MatchIp(*netio::ParseIP("192.168.1.2")));
  // The rule allows resolving, yet the direct address match still goes without a resolver.
  EXPECT_FALSE(rec_->sawResolve);
  EXPECT_FALSE(rec->MatchIp(*netio::ParseIP("192.168.1.3")));

  // No provider has this name; both ways of matching answer false instead of failing.
  auto missing = NewRuleSet("none", "DIRECT", false, false);
  m_.Host = "a.test";
  EXPECT_FALSE(Run(*missing).Matched);
  EXPECT_FALSE(missing->MatchDomain("a.test"));
}

TEST_F(RuleSetTest, SourceOverAnAddressSetNeverResolves) {
  tunnel_->Add(NewInlineProvider("lan", cp::RuleBehavior::IPCIDR, {"192.168.0.0/16"}, nullptr));
  bool resolved = false;
  // Replaces the fixture's resolver with one that leaves a trace when it is called.
  helper_.ResolveIP = [&]() -> netio::Task<void> {
    resolved = true;
    co_return;
  };
  // Without a destination address an address set has a reason to resolve, which makes the unset
  // flag below meaningful.
  m_.DstIP.reset();
  auto src = NewRuleSet("lan", "DIRECT", true, false);
  EXPECT_TRUE(Run(*src).Matched);
  m_.SrcIP = *netio::ParseIP("10.0.0.1");
  EXPECT_FALSE(Run(*src).Matched);
  EXPECT_FALSE(resolved);
  // The empty destination took part in the swap and must come back empty, without a leftover
  // source address.
  EXPECT_FALSE(m_.DstIP.has_value());

  // Without "src" the destination is resolved first.
  auto dst = NewRuleSet("lan", "DIRECT", false, false);
  // The resolver sets the flag but fills in no address, so there is still nothing to match.
  EXPECT_FALSE(Run(*dst).Matched);
  EXPECT_TRUE(resolved);
  // A /16 compares the first two octets: 192.168 is inside, 192.169 is outside.
  EXPECT_TRUE(dst->MatchIp(*netio::ParseIP("192.168.7.7")));
  EXPECT_FALSE(dst->MatchIp(*netio::ParseIP("192.169.0.1")));
}

}  // namespace
}  // namespace zelk::rules::provider
