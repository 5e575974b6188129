// The group views of the proxies page, the selector and the tray.
#include <gtest/gtest.h>

#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"
#include "app/providers/group_testing.h"
#include "app/providers/group_views.h"

namespace zelk::app {
namespace {

using ui::store::Container;

// Reduces a state to its group names in order, so that an expectation covers both which groups
// show and their sequence.
std::vector<std::string> Names(const GroupsState& s) {
  std::vector<std::string> out;
  for (const auto& g : s.value) out.push_back(g.name);
  return out;
}

// Changes the mode in a copy of the configuration and leaves its other fields alone, as a switch
// by the user would.
void SetMode(Container& c, Mode mode) {
  c.notifier(patchVortaConfigProvider).update([mode](const PatchVortaConfig& p) {
    return CopyWith(p, [mode](auto& q) { q.mode = mode; });
  });
}

TEST(GroupViewsTest, TheModeDecidesWhichGroupsShowAndAMemberSwitchChangesNothing) {
  Container c;
  // The view is auto-disposed; this listener keeps it in use while the test reads it and changes
  // its sources.
  auto keep = c.listen(currentGroupsStateProvider, [](const auto*, const auto&) {});
  c.notifier(groupsProvider)
      .setValue({TestGroup("GLOBAL", {"a"}), TestGroup("Proxy", {"a", "b"}, GroupType::Selector, "a"),
                 TestGroup("Hidden", {"a"}, GroupType::Selector, std::nullopt, std::nullopt, true)});
  // This relies on rule being the mode of a fresh configuration: GLOBAL goes by its name, Hidden
  // by its flag.
  EXPECT_EQ(Names(c.read(currentGroupsStateProvider)), std::vector<std::string>{"Proxy"});
  EXPECT_EQ(c.read(currentGroupsStateProvider).value[0].now, "");
  int changes = 0;
  auto sub = c.listen(currentGroupsStateProvider, [&](const auto*, const auto&) { ++changes; });
  auto groups = c.read(groupsProvider);
  // The kernel's choice in Proxy moves from a to b. The raw list changes, but the blanked view
  // compares equal, so its listener hears nothing.
  groups[1].now = "b";
  c.notifier(groupsProvider).setValue(groups);
  EXPECT_EQ(changes, 0);
  SetMode(c, Mode::global);
  EXPECT_EQ(Names(c.read(currentGroupsStateProvider)), (std::vector<std::string>{"GLOBAL", "Proxy", "Hidden"}));
  SetMode(c, Mode::direct);
  EXPECT_TRUE(c.read(currentGroupsStateProvider).value.empty());
}

TEST(GroupViewsTest, ASearchMatchesMembersInAnyCaseAndDropsEmptiedGroups) {
  // C starts without members, which tells the two kinds of search apart: the empty text keeps it,
  // any other text drops it.
  std::vector<Group> groups{TestGroup("A", {"HK-01", "JP-01"}), TestGroup("B", {"US-01"}), TestGroup("C", {})};
  auto found = FilterGroups(groups, "hk");
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(found[0].all.size(), 1u);
  EXPECT_EQ(found[0].all[0].name, "HK-01");
  EXPECT_EQ(FilterGroups(groups, "").size(), 3u);
  // HK-01 and JP-01 match in A and US-01 in B, so two groups remain.
  EXPECT_EQ(FilterGroups(groups, "01").size(), 2u);
}

TEST(GroupViewsTest, SelectionsFollowTheGroupKindAndNestedGroups) {
  Profile p;
  p.id = 1;
  // U and T both remember B while the kernel reports A for both, so the group type alone decides
  // between them. N has nothing remembered.
  p.selectedMap = {{"U", "B"}, {"S", "U"}, {"T", "B"}};
  // The stored profiles, without a database behind them.
  Container c({ui::store::OverrideWithValue(profilesProvider, std::vector<Profile>{p})});
  c.notifier(currentProfileIdProvider).setValue(1);
  c.notifier(groupsProvider)
      .setValue({TestGroup("U", {"A", "B"}, GroupType::URLTest, "A", "https://t"),
                 TestGroup("S", {"U", "D"}, GroupType::Selector, "D"),
                 TestGroup("T", {"A", "B"}, GroupType::Selector, "A"),
                 TestGroup("N", {"A"}, GroupType::Selector, "A")});
  // A URLTest group takes the kernel's A over the remembered B.
  EXPECT_EQ(c.read(selectedProxyNameProvider("U")), "A");
  // A Selector takes the remembered B over the kernel's A.
  EXPECT_EQ(c.read(selectedProxyNameProvider("T")), "B");
  // A Selector with nothing remembered shows the kernel's choice.
  EXPECT_EQ(c.read(selectedProxyNameProvider("N")), "A");
  EXPECT_EQ(c.read(selectedProxyNameProvider("missing")), std::nullopt);
  // S remembers U, and U as a URLTest leads on to A. The test URL comes from U, the last group on
  // the way, since S has none.
  EXPECT_EQ(c.read(realSelectedProxyStateProvider("S")), (SelectedProxyState{"A", true, "https://t"}));
  // This view gives the next step, U, and does not follow it further.
  EXPECT_EQ(c.read(proxyNameProvider("S")), "U");
  // Without a current profile the map is empty although the profile is still stored.
  c.notifier(currentProfileIdProvider).setValue(std::nullopt);
  EXPECT_TRUE(c.read(selectedMapProvider).empty());
  EXPECT_FALSE(c.read(isStartProvider));
  // A run time of 0 already counts as started.
  c.notifier(runTimeProvider).setValue(0);
  EXPECT_TRUE(c.read(isStartProvider));
}

}  // namespace
}  // namespace zelk::app
