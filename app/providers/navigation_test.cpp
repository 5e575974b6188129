// The navigation items by view width and settings, and the current index.
#include <cmath>

#include <gtest/gtest.h>

#include "app/providers/config_state.h"
#include "app/providers/navigation.h"

namespace zelk::app {
namespace {

using ui::store::Container;

std::vector<PageLabel> LabelsOf(const std::vector<NavigationItem>& items) {
  std::vector<PageLabel> out;
  for (const auto& i : items) out.push_back(i.label);
  return out;
}

void BuildAllPages(Container& c) {
  using P = PageLabel;
  c.notifier(builtPagesProvider)
      .setValue({P::dashboard, P::connections, P::resources, P::logs, P::plans, P::more, P::profile});
}

void SetWidth(Container& c, double width) { c.notifier(viewSizeProvider).setValue({width, 700}); }
void SetOpenLogs(Container& c, bool on) {
  c.notifier(appSettingProvider).update([on](const AppSettingProps& s) {
    AppSettingProps next = s;
    next.openLogs = on;
    return next;
  });
}

TEST(Navigation, ItemsKeepTheirOrderAndOfferEachPageInItsModes) {
  using P = PageLabel;
  EXPECT_EQ(LabelsOf(navigationItemsOf(false)),
            (std::vector<P>{P::dashboard, P::connections, P::resources, P::logs, P::plans, P::more, P::profile}));
  const auto logs = navigationItemsOf(true)[3];
  EXPECT_EQ(logs.modes, (std::vector<NavigationItemMode>{NavigationItemMode::desktop, NavigationItemMode::more}));
  EXPECT_TRUE(navigationItemsOf(false)[3].modes.empty());
  EXPECT_TRUE(navigationItemsOf(false, false, false)[4].modes.empty());
  EXPECT_FALSE(navigationItemsOf(false, true)[5].modes.empty());
}

TEST(Navigation, CurrentItemsFollowTheViewWidthAndTheLogsSetting) {
  using P = PageLabel;
  struct Case {
    double width;
    bool openLogs;
    std::vector<P> labels;
  } cases[] = {
      {1000, false, {P::dashboard, P::plans, P::profile}},
      {601, true, {P::dashboard, P::logs, P::plans, P::profile}},
      {600, true, {P::dashboard, P::plans, P::profile}},
      {NAN, true, {P::dashboard, P::logs, P::plans, P::profile}},
  };
  for (const auto& k : cases) {
    Container c;
    BuildAllPages(c);
    SetWidth(c, k.width);
    SetOpenLogs(c, k.openLogs);
    EXPECT_EQ(LabelsOf(c.read(navigationStateProvider).navigationItems), k.labels) << k.width;
  }
}

TEST(Navigation, OnlyPagesTheShellHasBuiltAreOffered) {
  using P = PageLabel;
  Container c;
  SetWidth(c, 1000);
  EXPECT_TRUE(c.read(navigationStateProvider).navigationItems.empty());
  c.notifier(builtPagesProvider).setValue({P::profile, P::connections, P::dashboard});
  EXPECT_EQ(LabelsOf(c.read(navigationStateProvider).navigationItems), (std::vector<P>{P::dashboard, P::profile}));
}

TEST(Navigation, CurrentIndexIsThatOfTheCurrentPageOrZero) {
  Container c;
  BuildAllPages(c);
  SetWidth(c, 1000);
  SetOpenLogs(c, true);
  c.notifier(currentPageLabelProvider).setValue(PageLabel::logs);
  EXPECT_EQ(c.read(navigationStateProvider).currentIndex, 1);
  EXPECT_EQ(c.read(navigationStateProvider).viewMode, ViewMode::desktop);
  SetOpenLogs(c, false);  // the logs page is no longer offered
  EXPECT_EQ(c.read(navigationStateProvider).currentIndex, 0);
  EXPECT_EQ(c.read(navigationStateProvider).pageLabel, PageLabel::logs);
  c.notifier(currentPageLabelProvider).setValue(PageLabel::profile);
  EXPECT_EQ(c.read(navigationStateProvider).currentIndex, 2);
}

}  // namespace
}  // namespace zelk::app
