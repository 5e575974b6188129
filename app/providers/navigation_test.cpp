// The navigation items by view width and settings, and the current index.
#include <cmath>

#include <gtest/gtest.h>

#include "app/providers/config_state.h"
#include "app/providers/navigation.h"
#include "app/providers/remote_state.h"

namespace zelk::app {
namespace {

using ui::store::Container;

std::vector<PageLabel> LabelsOf(const std::vector<NavigationItem>& items) {
  std::vector<PageLabel> out;
  for (const auto& i : items) out.push_back(i.label);
  return out;
}

// Without this step no page is offered, because an item needs a built page behind it.
void BuildAllPages(Container& c) {
  using P = PageLabel;
  c.notifier(builtPagesProvider)
      .setValue({P::dashboard, P::connections, P::resources, P::logs, P::plans, P::more, P::profile});
}

// The height is fixed since the choice of pages depends on the width alone.
void SetWidth(Container& c, double width) { c.notifier(viewSizeProvider).setValue({width, 700}); }
// Copies the settings and changes one field, so the others keep their defaults.
void SetOpenLogs(Container& c, bool on) {
  c.notifier(appSettingProvider).update([on](const AppSettingProps& s) {
    AppSettingProps next = s;
    next.openLogs = on;
    return next;
  });
}

TEST(Navigation, ItemsKeepTheirOrderAndOfferEachPageInItsModes) {
  using P = PageLabel;
  // Logs and more are switched off here and still appear in the full list.
  EXPECT_EQ(LabelsOf(navigationItemsOf(false)),
            (std::vector<P>{P::dashboard, P::connections, P::resources, P::logs, P::plans, P::more, P::profile}));
  // Index 3 is logs, and below 4 is plans and 5 is more; these checks depend on the fixed order of
  // the list.
  const auto logs = navigationItemsOf(true)[3];
  EXPECT_EQ(logs.modes, (std::vector<NavigationItemMode>{NavigationItemMode::desktop, NavigationItemMode::more}));
  EXPECT_TRUE(navigationItemsOf(false)[3].modes.empty());
  EXPECT_TRUE(navigationItemsOf(false, false, false)[4].modes.empty());
  EXPECT_FALSE(navigationItemsOf(false, true)[5].modes.empty());
}

TEST(Navigation, CurrentItemsFollowTheViewWidthAndTheLogsSetting) {
  using P = PageLabel;
  // The widths 600 and 601 mark the two sides of the limit. With logs open, 601 shows it and 600
  // does not, because logs has no mobile mode. NAN stands for an unknown width and behaves as
  // desktop.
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
    // A new container for each case keeps the settings and width of one from reaching the next.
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
  // A desktop width alone offers nothing while no page has been built.
  EXPECT_TRUE(c.read(navigationStateProvider).navigationItems.empty());
  // The pages are given out of order on purpose: the result still follows the item list.
  // Connections is built but absent from it, since it is offered only in the more selector.
  c.notifier(builtPagesProvider).setValue({P::profile, P::connections, P::dashboard});
  EXPECT_EQ(LabelsOf(c.read(navigationStateProvider).navigationItems), (std::vector<P>{P::dashboard, P::profile}));
}

TEST(Navigation, CurrentIndexIsThatOfTheCurrentPageOrZero) {
  Container c;
  BuildAllPages(c);
  SetWidth(c, 1000);
  SetOpenLogs(c, true);
  c.notifier(currentPageLabelProvider).setValue(PageLabel::logs);
  // The items are dashboard, logs, plans and profile, so logs is at 1.
  EXPECT_EQ(c.read(navigationStateProvider).currentIndex, 1);
  EXPECT_EQ(c.read(navigationStateProvider).viewMode, ViewMode::desktop);
  SetOpenLogs(c, false);  // the logs page is no longer offered
  // The list has shrunk to dashboard, plans and profile. No item matches the current page, and the
  // index falls to 0, the dashboard's place.
  EXPECT_EQ(c.read(navigationStateProvider).currentIndex, 0);
  // Losing its item does not move the user to another page; the label remains what was set.
  EXPECT_EQ(c.read(navigationStateProvider).pageLabel, PageLabel::logs);
  c.notifier(currentPageLabelProvider).setValue(PageLabel::profile);
  // With logs gone, profile has moved from 3 to 2.
  EXPECT_EQ(c.read(navigationStateProvider).currentIndex, 2);
}

TEST(Navigation, TheRemoteConfigurationSwitchesTheMorePageAndTheShop) {
  using P = PageLabel;
  // Each case is a document with the expected presence of the more page and the shop. An empty
  // More text and a carousel without an image do not bring up the page. For the shop, 0, "0",
  // "yes" and 1.0 all read as 0, while null takes the default of 1.
  struct Case {
    ui::Json document;
    bool more, plans;
  } cases[] = {
      {ui::Json::object(), false, true},
      {{{"More", "https://more.test/links.json"}}, true, true},
      {{{"More", ""}, {"Carousel", {{{"Carouselimages", ""}}, "not a banner"}}}, false, true},
      {{{"Carousel", {{{"Carouselimages", "https://img.test/1.png"}}}}}, true, true},
      {{{"Store", 0}}, false, false},
      {{{"Store", "0"}}, false, false},
      {{{"Store", "yes"}}, false, false},
      {{{"Store", nullptr}}, false, true},
      {{{"Store", true}}, false, true},
      {{{"Store", 1.0}}, false, false},
  };
  for (const auto& k : cases) {
    std::optional<RemoteConfig> remote = RemoteConfig{};
    remote->document = k.document;
    // The document enters through the replaced source, so the test covers the way from the
    // configuration's provider to the items and not just the parsing.
    Container c(
        {ui::store::OverrideWithValue(remoteConfigSourceProvider, RemoteConfigSource([remote] { return remote; }))});
    BuildAllPages(c);
    SetWidth(c, 1000);
    const auto labels = LabelsOf(c.read(navigationStateProvider).navigationItems);
    // Counting also catches an item that appears twice, and the dumped document tells which case
    // failed.
    EXPECT_EQ(std::ranges::count(labels, P::more), k.more ? 1 : 0) << k.document.dump();
    EXPECT_EQ(std::ranges::count(labels, P::plans), k.plans ? 1 : 0) << k.document.dump();
  }
}

TEST(Navigation, TheMoreSelectorHoldsWhatTheSidebarDoesNotShow) {
  using P = PageLabel;
  Container c;
  BuildAllPages(c);
  SetOpenLogs(c, true);
  SetWidth(c, 1000);
  // Logs is open but already in the desktop sidebar, so the selector leaves it out.
  EXPECT_EQ(LabelsOf(c.read(moreToolsSelectorStateProvider).navigationItems),
            (std::vector<P>{P::connections, P::resources}));
  SetWidth(c, 500);  // the mobile view has no logs in its bar
  // Logs comes last because the selector keeps the order of the item list.
  EXPECT_EQ(LabelsOf(c.read(moreToolsSelectorStateProvider).navigationItems),
            (std::vector<P>{P::connections, P::resources, P::logs}));
}

}  // namespace
}  // namespace zelk::app
