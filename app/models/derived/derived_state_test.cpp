/*
 * Checks what the derived records promise together: equal values hash alike, lists compare in
 * order, and the log text follows the field list. The cases build small records by aggregate
 * initialisation, so they depend on the order in which members are declared. Text and hash are
 * reached through TextOf and HashOf directly, and also through std::hash and an unordered set.
 */
#include "app/models/derived/derived_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

namespace zelk::app {
namespace {

TEST(DerivedStateTest, NetworkDetectionEqualityHashAndText) {
  NetworkDetectionState a{true, IpInfo{"1.2.3.4", "DE"}};
  NetworkDetectionState b{true, IpInfo{"1.2.3.4", "DE"}};
  EXPECT_EQ(a, b);
  // Separately built equal records must hash alike, which hash containers rely on.
  EXPECT_EQ(std::hash<NetworkDetectionState>{}(a), std::hash<NetworkDetectionState>{}(b));
  EXPECT_EQ(TextOf(a), "NetworkDetectionState(isLoading: true, ipInfo: IpInfo(ip: 1.2.3.4, countryCode: DE))");
  NetworkDetectionState c{true, std::nullopt};
  EXPECT_NE(a, c);
  EXPECT_EQ(TextOf(c), "NetworkDetectionState(isLoading: true, ipInfo: null)");
}

TEST(DerivedStateTest, TextFormWalksFieldsInOrder) {
  SelectedProxyState s{"P", true, "http://t"};
  EXPECT_EQ(TextOf(s), "SelectedProxyState(proxyName: P, group: true, testUrl: http://t)");
  ProxyState p{true, false, {"localhost", "*.lan"}, 7890};
  EXPECT_EQ(TextOf(p), "ProxyState(isStart: true, systemProxy: false, bypassDomain: [localhost, *.lan], port: 7890)");
  DashboardState d{{DashboardWidget::trafficUsage}, 320.5};
  EXPECT_EQ(TextOf(d), "DashboardState(dashboardWidgets: [DashboardWidget.trafficUsage], contentWidth: 320.5)");
  TrayState t;
  t.brightness = Brightness::dark;
  t.selectedMap = {{"G", "P"}};
  // Looks for a slice only, so the other fields can stay at their defaults. The slice also covers
  // an enum, an empty list and a map in one go.
  EXPECT_NE(TextOf(t).find("brightness: Brightness.dark, groups: [], selectedMap: {G: P}"), std::string::npos)
      << TextOf(t);
}

TEST(DerivedStateTest, ListsCompareInOrder) {
  Group g1, g2;
  g1.name = "A";
  g2.name = "B";
  GroupsState ab{{g1, g2}}, ba{{g2, g1}};
  EXPECT_NE(ab, ba);
  EXPECT_EQ(ab, (GroupsState{{g1, g2}}));
  EXPECT_EQ(HashOf(ab), HashOf(GroupsState{{g1, g2}}));
}

TEST(DerivedStateTest, TaskInputsHashTheirNestedRecords) {
  MakeRealProfileState a;
  a.rawConfig = Json{{"proxies", Json::array()}};
  a.authentication = {"u:p"};
  MakeRealProfileState b = a;
  EXPECT_EQ(HashOf(a), HashOf(b));
  // Changes a field one record deeper, so the hash can differ only if it reaches into
  // realPatchConfig.
  b.realPatchConfig.mixedPort = 1;
  EXPECT_NE(a, b);
  EXPECT_NE(HashOf(a), HashOf(b));

  MigrationData m;
  m.links = {ProfileRuleLink{1, 2, RuleScene::added, "a0"}};
  m.profiles = {Profile{}};
  MigrationData n = m;
  EXPECT_EQ(HashOf(m), HashOf(n));
  // The scene reaches the hash only through the link's text.
  n.links[0].scene = RuleScene::disabled;
  EXPECT_NE(HashOf(m), HashOf(n));
  EXPECT_NE(TextOf(m).find("ProfileRuleLink(profileId: 1, ruleId: 2, scene: RuleScene.added, order: a0)"),
            std::string::npos);
}

TEST(DerivedStateTest, TuplesWatchSeveralValues) {
  using V = VM3<int64_t, std::string, std::optional<bool>>;
  // The two equal tuples collapse into one, while an empty optional stays apart from true, leaving
  // 2.
  std::unordered_set<V> seen{V{1, "x", true}, V{1, "x", true}, V{1, "x", std::nullopt}};
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(TextOf(V{1, "x", true}), "VM3(a: 1, b: x, c: true)");
}

}  // namespace
}  // namespace zelk::app
