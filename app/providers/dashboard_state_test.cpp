// What the dashboard derives: whether it may connect and what it says when it may not, its
// widgets and width, and whether it is in front.
#include <gtest/gtest.h>

#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/dashboard_state.h"
#include "app/providers/group_testing.h"
#include "app/providers/shell_triggers.h"
#include "app/providers/subscription_status.h"

namespace zelk::app {
namespace {

using ui::store::Container;

TEST(DashboardState, ConnectNeedsProxyNodesOnlyWhileStopped) {
  // The rows in turn: an expired plan with nodes still allows connecting but gives its message; a
  // valid plan gives none; groups without members count as no nodes; the node request outranks the
  // plan's message; and running allows the control and clears the message even without groups.
  struct Case {
    std::vector<Group> groups;
    bool running;
    SubscriptionStatus status;
    bool canConnect;
    std::optional<std::string> blocked;
  } cases[] = {
      {{TestGroup("G", {"a"})}, false, {false, "Your plan has expired"}, true, "Your plan has expired"},
      {{TestGroup("G", {"a"})}, false, {true, std::nullopt}, true, std::nullopt},
      {{TestGroup("G", {}), TestGroup("H", {})}, false, {true, std::nullopt}, false, "Click to update nodes"},
      {{}, false, {false, "Your plan has expired"}, false, "Click to update nodes"},
      {{}, true, {false, "Your plan has expired"}, true, std::nullopt},
  };
  for (const auto& k : cases) {
    // A fresh container for each row keeps one case's state out of the next.
    Container c;
    c.notifier(groupsProvider).setValue(k.groups);
    c.notifier(subscriptionStatusProvider).setValue(k.status);
    // A run time being set is what counts as running; rows that leave it unset are stopped.
    if (k.running) c.notifier(runTimeProvider).setValue(1000);
    // The streamed group count and running flag tell which row failed.
    EXPECT_EQ(c.read(dashboardCanConnectProvider), k.canConnect) << k.groups.size() << k.running;
    EXPECT_EQ(c.read(dashboardConnectBlockedMessageProvider), k.blocked) << k.groups.size() << k.running;
  }
}

TEST(DashboardState, ASwitchOfTheMemberInUseLeavesTheNodeCheckAlone) {
  Container c;
  c.notifier(groupsProvider).setValue({TestGroup("G", {"a", "b"})});
  c.notifier(subscriptionStatusProvider).setValue({false, "Your plan has expired"});
  int changes = 0;
  auto sub = c.listen(dashboardConnectBlockedMessageProvider, [&](const auto*, const auto&) { ++changes; });
  // auto makes a copy, so the edit of now reaches the store only through setValue, as a list that
  // differs from the old one.
  auto groups = c.read(groupsProvider);
  groups[0].now = "b";
  c.notifier(groupsProvider).setValue(groups);
  EXPECT_EQ(changes, 0);
  // Starting replaces the plan's message with none, which is the one change expected. Going from 1
  // to 2 leaves the running state true, so nothing more is heard.
  c.notifier(runTimeProvider).setValue(1);
  c.notifier(runTimeProvider).setValue(2);  // the run time ticking is no news
  EXPECT_EQ(changes, 1);
}

TEST(DashboardState, ActiveOnlyWhileFocusedOnTheDashboard) {
  Container c;
  // Nothing is set up first: a new container counts as focused and on the dashboard.
  EXPECT_TRUE(c.read(dashboardUiActiveProvider));
  c.notifier(currentPageLabelProvider).setValue(PageLabel::proxies);
  EXPECT_FALSE(c.read(dashboardUiActiveProvider));
  // The page is put back first, so the missing focus alone explains the false that follows.
  c.notifier(currentPageLabelProvider).setValue(PageLabel::dashboard);
  c.notifier(desktopWindowFocusedProvider).setFocused(false);
  EXPECT_FALSE(c.read(dashboardUiActiveProvider));
}

TEST(DashboardState, WidgetsAndTheContentWidthBesideTheSidebar) {
  Container c;
  // The content width is 1000 - 120 = 880; the height of 700 plays no part.
  c.notifier(viewSizeProvider).setValue({1000, 700});
  c.notifier(sideWidthProvider).setValue(120);
  c.notifier(appSettingProvider).update([](const AppSettingProps& s) {
    return CopyWith(s, [](AppSettingProps& p) { p.dashboardWidgets = {DashboardWidget::networkDetection}; });
  });
  EXPECT_EQ(c.read(dashboardStateProvider), (DashboardState{{DashboardWidget::networkDetection}, 880}));
  int changes = 0;
  auto sub = c.listen(dashboardStateProvider, [&](const auto*, const auto&) { ++changes; });
  // Flips a setting that DashboardState does not carry; the selected widget list stays equal, so
  // the listener must not run.
  c.notifier(appSettingProvider).update([](const AppSettingProps& s) {
    return CopyWith(s, [](AppSettingProps& p) { p.autoRun = !p.autoRun; });
  });
  EXPECT_EQ(changes, 0);
  // A sidebar of width 0 leaves the full 1000 to the content, and this counts as one change.
  c.notifier(sideWidthProvider).setValue(0);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(c.read(dashboardStateProvider).contentWidth, 1000);
}

}  // namespace
}  // namespace zelk::app
