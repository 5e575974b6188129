// The triggers of the application state manager notify only when their triple changes.
#include <gtest/gtest.h>

#include "app/providers/config_state.h"
#include "app/providers/shell_triggers.h"

namespace zelk::app {
namespace {

using ui::store::Container;

TEST(ShellTriggers, CheckIpFollowsInitCounterAndTheDetectionWidget) {
  Container c;
  std::vector<VM3<bool, int64_t, bool>> seen;
  // Collects every notified triple in order, so the final comparison checks the sequence and also
  // that nothing extra was sent.
  auto sub = c.listen(checkIpProvider, [&](const auto*, const auto& v) { seen.push_back(v); });
  EXPECT_EQ(c.read(checkIpProvider), (VM3<bool, int64_t, bool>{false, 0, true}));  // the default widgets show it
  // From here each of the three changes alters one part: first the flag, then the counter from 0
  // to 1, then the widget.
  c.notifier(initProvider).setValue(true);
  c.notifier(checkIpNumProvider).add();
  c.notifier(appSettingProvider).update([](const AppSettingProps& s) {
    AppSettingProps next = s;
    // The new list lacks the detection widget, which turns the third part false.
    next.dashboardWidgets = {DashboardWidget::trafficUsage};
    return next;
  });
  // Another settings change that keeps the widget list leaves the triple alone.
  c.notifier(appSettingProvider).update([](const AppSettingProps& s) {
    AppSettingProps next = s;
    next.openLogs = !s.openLogs;
    return next;
  });
  EXPECT_EQ(seen, (std::vector<VM3<bool, int64_t, bool>>{{true, 0, true}, {true, 1, true}, {true, 1, false}}));
}

TEST(ShellTriggers, GroupRefreshFollowsPageSortCounterAndSortType) {
  Container c;
  int changes = 0;
  auto sub = c.listen(needUpdateGroupsProvider, [&](const auto*, const auto&) { ++changes; });
  c.notifier(currentPageLabelProvider).setValue(PageLabel::proxies);
  // Setting the same page again gives an equal triple and must not count.
  c.notifier(currentPageLabelProvider).setValue(PageLabel::proxies);
  // The jump from 0 to 3 is one change, as the trigger looks at the value and not at the steps.
  c.notifier(sortNumProvider).setValue(3);
  c.notifier(proxiesStyleSettingProvider).update([](const ProxiesStyleProps& p) {
    ProxiesStyleProps next = p;
    next.sortType = ProxiesSortType::delay;
    return next;
  });
  c.notifier(proxiesStyleSettingProvider).update([](const ProxiesStyleProps& p) {
    ProxiesStyleProps next = p;
    next.layout = ProxiesLayout::tight;  // not part of the trigger
    return next;
  });
  // One each for the page, the sort counter and the sort type; the repeated page and the layout
  // add none.
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(c.read(needUpdateGroupsProvider), (VM3<bool, int64_t, ProxiesSortType>{true, 3, ProxiesSortType::delay}));
}

TEST(ShellTriggers, WindowFocusStartsTrueAndNotifiesOnlyOnAChange) {
  Container c;
  int changes = 0;
  auto sub = c.listen(desktopWindowFocusedProvider, [&](const bool*, bool) { ++changes; });
  EXPECT_TRUE(c.read(desktopWindowFocusedProvider));
  // The window already counts as focused, so setFocused does nothing. Of the two calls with false
  // below, only the first stores a value, which gives one change in total.
  c.notifier(desktopWindowFocusedProvider).setFocused(true);
  c.notifier(desktopWindowFocusedProvider).setFocused(false);
  c.notifier(desktopWindowFocusedProvider).setFocused(false);
  EXPECT_FALSE(c.read(desktopWindowFocusedProvider));
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace zelk::app
