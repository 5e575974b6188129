// The proxies page's tab state: groups, current group, card type and columns.
#include <gtest/gtest.h>

#include <cmath>

#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"
#include "app/providers/group_testing.h"
#include "app/providers/page_families.h"
#include "app/providers/proxies_tab.h"

namespace zelk::app {
namespace {

using ui::store::Container;

TEST(ProxiesTab, ColumnsFollowTheContentWidthAndTheLayout) {
  using L = ProxiesLayout;
  // 601 lies just past the limit, where the layout no longer counts; 600 is the last width that it
  // still adjusts.
  struct Case {
    double width;
    int64_t loose, standard, tight;
  } cases[] = {
      {601, 2, 2, 2}, {1e9, 2, 2, 2}, {NAN, 2, 2, 2}, {600, 1, 2, 3}, {0, 1, 2, 3}, {-50, 1, 2, 3},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(proxiesColumnsOf(k.width, L::loose), k.loose) << k.width;
    EXPECT_EQ(proxiesColumnsOf(k.width, L::standard), k.standard) << k.width;
    EXPECT_EQ(proxiesColumnsOf(k.width, L::tight), k.tight) << k.width;
  }
  // The view is 700 wide and the side takes 200. An expected 3 shows that the side is counted off:
  // 500 gives 2, plus one for tight, while 700 would give 2.
  Container c;
  c.notifier(viewSizeProvider).setValue({700, 500});
  c.notifier(sideWidthProvider).setValue(200);
  c.notifier(proxiesStyleSettingProvider).update([](const ProxiesStyleProps& s) {
    return CopyWith(s, [](ProxiesStyleProps& p) { p.layout = ProxiesLayout::tight; });
  });
  EXPECT_EQ(c.read(proxiesColumnsProvider), 3);
}

TEST(ProxiesTab, TheTabsFollowGroupsSearchAndProfileButNotTheMemberInUse) {
  Profile p;
  p.id = 4;
  p.currentGroupName = "B";
  Container c({ui::store::OverrideWithValue(profilesProvider, std::vector<Profile>{p}),
               ui::store::OverrideWithValue(currentProfileIdProvider, std::optional<int64_t>(4))});
  c.notifier(groupsProvider)
      .setValue({TestGroup("A", {"hk-1", "us-1"}, GroupType::Selector, "hk-1"),
                 TestGroup("B", {"US-2"}, GroupType::Selector, "US-2")});
  int tabChanges = 0;
  // The listener counts notifications, not recomputations, and holding sub keeps the auto-disposed
  // provider in use between the steps.
  auto sub = c.listen(proxiesTabControllerStateProvider, [&](const auto*, const auto&) { ++tabChanges; });
  using Tabs = VM2<std::vector<std::string>, std::optional<std::string>>;
  EXPECT_EQ(c.read(proxiesTabControllerStateProvider), (Tabs{{"A", "B"}, "B"}));
  const ProxiesTabState& tab = c.read(proxiesTabStateProvider);
  EXPECT_EQ(tab.proxyCardType, ProxyCardType::expand);
  EXPECT_EQ(tab.columns, 2);
  ASSERT_EQ(tab.groups.size(), 2u);
  EXPECT_EQ(tab.groups[0].now, "");  // the tab state shows no selection

  auto groups = c.read(groupsProvider);
  // Another member in use changes neither the names nor the current group, so the tabs must stay
  // quiet.
  groups[0].now = "us-1";
  c.notifier(groupsProvider).setValue(groups);
  EXPECT_EQ(tabChanges, 0);

  // US matches us-1 and US-2, so case does not matter; A shrinks to one member yet keeps its tab.
  c.notifier(queryProvider(QueryTag::proxies)).setValue("US");
  EXPECT_EQ(c.read(proxiesTabStateProvider).groups[0].all.size(), 1u);
  EXPECT_EQ(tabChanges, 0);  // both groups still hold a match
  // No member of B contains hk, so B loses its tab while the profile still names it as current.
  c.notifier(queryProvider(QueryTag::proxies)).setValue("hk");
  EXPECT_EQ(c.read(proxiesTabControllerStateProvider), (Tabs{{"A"}, "B"}));

  // Without a profile there is no current group name. This is the second change counted, after the
  // hk search.
  c.notifier(currentProfileIdProvider).setValue(std::nullopt);
  EXPECT_EQ(c.read(proxiesTabControllerStateProvider), (Tabs{{"A"}, std::nullopt}));
  EXPECT_EQ(tabChanges, 2);
}

}  // namespace
}  // namespace zelk::app
