/*
 * Checks the sort orders, the walk through nested groups, the delay lookup and the test key on
 * small groups built in place. GroupOf makes the input and Names reduces a result to its member
 * order. Delay tables are keyed first by test URL and then by proxy name, so a wrong URL shows up
 * as a wrong order or a 0.
 */
#include "app/compute/group_compute.h"

#include <gtest/gtest.h>

namespace zelk::app {
namespace {

// Members all get the same type text, so tests differ only in names, current member and URL.
Group GroupOf(std::string name, GroupType type, std::vector<std::string> members,
              std::optional<std::string> now = std::nullopt, std::optional<std::string> testUrl = std::nullopt) {
  Group g;
  g.name = std::move(name);
  g.type = type;
  for (auto& m : members) g.all.push_back(Proxy{std::move(m), "Shadowsocks", std::nullopt});
  g.now = std::move(now);
  g.testUrl = std::move(testUrl);
  return g;
}

std::vector<std::string> Names(const Group& g) {
  std::vector<std::string> out;
  for (const auto& p : g.all) out.push_back(p.name);
  return out;
}

const std::string kDefaultUrl = "https://default.test/204";

TEST(GroupComputeTest, SortByDelayPutsMeasuredThenUntestedThenFailed) {
  Group g = GroupOf("G", GroupType::Selector, {"zero", "failed", "slow", "fast"}, std::nullopt, "  ");
  // The group's own URL is blank, so the delays are found only if the default URL takes over.
  DelayMap delays{{kDefaultUrl, {{"slow", 120}, {"zero", 0}, {"failed", -1}, {"fast", 35}}}};
  auto sorted = computeSort(kDefaultUrl, delays, {g}, {}, ProxiesSortType::delay);
  ASSERT_EQ(sorted.size(), 1u);
  // Positive delays rise first (35, 120), then 0 for untested, then -1 for failed, the reverse of
  // their input order here apart from the last two.
  EXPECT_EQ(Names(sorted[0]), (std::vector<std::string>{"fast", "slow", "zero", "failed"}));
  // Every other field is the input's.
  Group expected = g;
  // Takes over the sorted list so that the comparison is about the remaining fields alone.
  expected.all = sorted[0].all;
  EXPECT_EQ(sorted[0], expected);
}

TEST(GroupComputeTest, SortByDelayUsesTheGroupsOwnTestUrl) {
  const std::string own = "https://own.test";
  Group g = GroupOf("G", GroupType::Selector, {"a", "b"}, std::nullopt, own);
  // The two URLs rank the members in opposite ways, so the order reveals which table was used.
  DelayMap delays{{kDefaultUrl, {{"a", 10}, {"b", 500}}}, {own, {{"a", 500}, {"b", 10}}}};
  EXPECT_EQ(Names(computeSort(kDefaultUrl, delays, {g}, {}, ProxiesSortType::delay)[0]),
            (std::vector<std::string>{"b", "a"}));
}

TEST(GroupComputeTest, SortByNameIsByCodeUnitsAndNoneKeepsOrder) {
  // "A" is 65, "B" 66, "a" 97 and "c" 99, which gives the expected order.
  Group g = GroupOf("G", GroupType::Selector, {"a", "B", "c", "A"});
  EXPECT_EQ(Names(computeSort("", {}, {g}, {}, ProxiesSortType::name)[0]),
            (std::vector<std::string>{"A", "B", "a", "c"}));
  EXPECT_EQ(Names(computeSort("", {}, {g}, {}, ProxiesSortType::none)[0]), Names(g));
}

TEST(GroupComputeTest, SortByDelayRanksAGroupMemberByWhatItEndsAt) {
  // "Auto" ends at P2 (measured 20 ms), the plain proxy P1 has 50 ms.
  Group outer = GroupOf("Outer", GroupType::Selector, {"P1", "Auto"});
  // Has no URL of its own, so P2 is looked up under the default URL, where its 20 beats the 50 of
  // P1.
  Group autoGroup = GroupOf("Auto", GroupType::URLTest, {"P2"}, "P2");
  DelayMap delays{{kDefaultUrl, {{"P1", 50}, {"P2", 20}}}};
  auto sorted = computeSort(kDefaultUrl, delays, {outer, autoGroup}, {}, ProxiesSortType::delay);
  EXPECT_EQ(Names(sorted[0]), (std::vector<std::string>{"Auto", "P1"}));
}

TEST(GroupComputeTest, SelectionFollowsNestedGroups) {
  Group g1 = GroupOf("G1", GroupType::Selector, {"G2", "X"}, std::nullopt, "https://g1.test");
  Group g2 = GroupOf("G2", GroupType::URLTest, {"P", "Q"}, "P");
  SelectedMap selected{{"G1", "G2"}, {"G2", "Q"}};  // URLTest keeps its own choice
  // G1 leads to G2 by the saved choice, and G2 to its current member P despite the saved "Q". The
  // URL is none because G2, the last group passed, has none; G1's is not kept.
  EXPECT_EQ(computeRealSelectedProxyState("G1", {g1, g2}, selected), (SelectedProxyState{"P", true, std::nullopt}));

  g2.testUrl = "https://g2.test";
  EXPECT_EQ(computeRealSelectedProxyState("G1", {g1, g2}, selected),
            (SelectedProxyState{"P", true, "https://g2.test"}));
}

TEST(GroupComputeTest, SelectionEnds) {
  Group selector = GroupOf("S", GroupType::Selector, {"A"}, "A");
  Group empty = GroupOf("E", GroupType::Selector, {});
  // An empty name never enters the walk, so the group flag stays false; the plain name below gets
  // true although no group matches it.
  EXPECT_EQ(computeRealSelectedProxyState("", {selector}, {}), (SelectedProxyState{"", false, std::nullopt}));
  EXPECT_EQ(computeRealSelectedProxyState("plain", {selector}, {}), (SelectedProxyState{"plain", true, std::nullopt}));
  // No selection: the group's own current member.
  EXPECT_EQ(computeRealSelectedProxyState("S", {selector}, {}).proxyName, "A");
  // The saved choice wins over the current member "A", even though "B" is not in the group's list.
  EXPECT_EQ(computeRealSelectedProxyState("S", {selector}, {{"S", "B"}}).proxyName, "B");
  // A group with nothing chosen ends at itself.
  EXPECT_EQ(computeRealSelectedProxyState("E", {empty}, {}), (SelectedProxyState{"E", true, std::nullopt}));
}

TEST(GroupComputeTest, SelectionLoopStops) {
  Group a = GroupOf("A", GroupType::Selector, {"B"}, "B", "https://a.test");
  Group b = GroupOf("B", GroupType::Selector, {"A"}, "A", "https://b.test");
  Group self = GroupOf("Self", GroupType::Selector, {"Self"}, "Self");
  // The walk goes A, B and back to A, so the name is A again but the URL is the one B set last.
  EXPECT_EQ(computeRealSelectedProxyState("A", {a, b}, {}), (SelectedProxyState{"A", true, "https://b.test"}));
  EXPECT_EQ(computeRealSelectedProxyState("Self", {self}, {}).proxyName, "Self");
  // The delay sort over looping groups ends too.
  auto sorted = computeSort(kDefaultUrl, {}, {a, b}, {}, ProxiesSortType::delay);
  // Both groups come back; the point is that the call returns at all.
  EXPECT_EQ(sorted.size(), 2u);
}

TEST(GroupComputeTest, DelayStateOfAName) {
  Group g = GroupOf("G", GroupType::Selector, {"P"}, "P", " https://g.test ");
  DelayMap delays{{"https://g.test", {{"P", 80}}}, {kDefaultUrl, {{"P", 5}, {"N", std::nullopt}}}};
  // "G" is resolved through the group and uses its URL, giving 80. "P" asked for directly passes
  // no group, so the default URL applies and gives 5.
  EXPECT_EQ(computeProxyDelayState(delays, {g}, "G", {}, kDefaultUrl), (DelayState{80, true}));
  EXPECT_EQ(computeProxyDelayState(delays, {g}, "P", {}, kDefaultUrl), (DelayState{5, true}));
  // An unknown name, a null entry and an unknown URL all give 0.
  EXPECT_EQ(computeProxyDelayState(delays, {g}, "missing", {}, kDefaultUrl), (DelayState{0, true}));
  EXPECT_EQ(computeProxyDelayState(delays, {g}, "N", {}, kDefaultUrl), (DelayState{0, true}));
  EXPECT_EQ(computeProxyDelayState(delays, {g}, "P", {}, "https://nothing.test"), (DelayState{0, true}));
  EXPECT_EQ(computeProxyDelayState(delays, {g}, "", {}, kDefaultUrl), (DelayState{0, false}));
}

TEST(GroupComputeTest, DelayTestKeyIsUrlNulName) {
  std::string key = delayTestKey("https://t.test", "P");
  // The length is spelled out because a plain literal would end at the NUL: 14 bytes of URL, the
  // NUL and "P" make 16.
  EXPECT_EQ(key, std::string("https://t.test\0P", 16));
  EXPECT_NE(delayTestKey("a", "bc"), delayTestKey("ab", "c"));
}

}  // namespace
}  // namespace zelk::app
