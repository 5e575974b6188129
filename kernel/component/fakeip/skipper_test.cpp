/*
 * Checks how a Skipper turns its filter mode, host list or rules into a yes or no for one host.
 * Suffix and SuffixRule are small matchers that compare only the end of the host, so each expected
 * answer can be worked out by eye. Skipped drives the query to its end and returns the plain bool.
 */
#include "kernel/component/fakeip/skipper.h"

#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"

namespace zelk::fakeip {
namespace {

struct Suffix : api::DomainMatcher {
  explicit Suffix(std::string s) : suffix(std::move(s)) {}
  bool MatchDomain(const std::string& host) const override { return host.ends_with(suffix); }
  std::string suffix;
};

struct SuffixRule : api::Rule {
  SuffixRule(std::string s, std::string target) : suffix(std::move(s)), target(std::move(target)) {}
  std::string Adapter() const override { return target; }
  netio::Task<api::MatchResult> Match(api::Metadata& m, const api::RuleMatchHelper& h) override {
    // The skipper offers no resolution, process lookup or pass-rule check.
    EXPECT_FALSE(h.ResolveIP || h.FindProcess || h.CheckPassRule);
    // The target goes out even when the suffix does not match, so the first value alone tells a
    // hit.
    co_return api::MatchResult{m.Host.ends_with(suffix), target};
  }
  std::string Payload() const override { return suffix; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  api::RuleType RuleType() const override { return api::RuleType::DomainSuffix; }
  std::string suffix, target;
};

bool Skipped(const Skipper& s, std::string host) {
  return testing::RunTask([&] { return s.ShouldSkipped(host); });
}

TEST(FakeIPSkipper, ModesDecide) {
  auto lan = std::make_shared<Suffix>(".lan");
  // The same list reads in opposite ways: nas.lan is skipped under BlackList and kept under
  // WhiteList. With no list, WhiteList skips a.com and BlackList does not.
  struct Case {
    api::FilterMode mode;
    bool withList;
    std::string host;
    bool skipped;
  } cases[] = {
      {api::FilterMode::WhiteList, false, "a.com", true},   {api::FilterMode::BlackList, false, "a.com", false},
      {api::FilterMode::BlackList, true, "nas.lan", true},  {api::FilterMode::BlackList, true, "a.com", false},
      {api::FilterMode::WhiteList, true, "nas.lan", false}, {api::FilterMode::WhiteList, true, "a.com", true},
  };
  for (const auto& c : cases) {
    Skipper s;
    s.Mode = c.mode;
    if (c.withList) s.Host.push_back(lan);
    EXPECT_EQ(Skipped(s, c.host), c.skipped) << static_cast<int>(c.mode) << " " << c.host;
  }
}

TEST(FakeIPSkipper, FirstMatchingRuleDecides) {
  Skipper s;
  s.Mode = api::FilterMode::Rule;
  // The order of the two rules matters, because direct.example.com ends with both suffixes. The
  // first rule answers fake-ip, so it is not skipped; were they swapped, real-ip would win.
  s.Rules.push_back(std::make_shared<SuffixRule>("direct.example.com", "fake-ip"));
  s.Rules.push_back(std::make_shared<SuffixRule>("example.com", "real-ip"));
  EXPECT_TRUE(Skipped(s, "www.example.com"));
  EXPECT_FALSE(Skipped(s, "direct.example.com"));
  // No rule matches here, and a host without a match is not skipped.
  EXPECT_FALSE(Skipped(s, "other.org"));
}

}  // namespace
}  // namespace zelk::fakeip
