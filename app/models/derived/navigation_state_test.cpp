/*
 * Checks that navigation records compare by value although they hold a function. The function
 * counts its runs, so the test can also tell that copying, comparing and hashing an item do not
 * build the page.
 */
#include "app/models/derived/navigation_state.h"

#include <gtest/gtest.h>

namespace zelk::app {
namespace {

TEST(NavigationStateTest, ItemsCompareByValueAndModesInOrder) {
  int built = 0;
  PageBuilder page([&] {
    ++built;
    return std::shared_ptr<void>(std::make_shared<int>(1));
  });
  NavigationItem logs{"view-list", PageLabel::logs, page, {NavigationItemMode::desktop, NavigationItemMode::more}};
  NavigationItem same = logs;
  EXPECT_EQ(logs, same);
  EXPECT_EQ(HashOf(logs), HashOf(same));
  // Same modes, other order: the list is a sequence and not a set.
  same.modes = {NavigationItemMode::more, NavigationItemMode::desktop};
  EXPECT_NE(logs, same);
  // The first and only run of the page function, hence the count of 1 below.
  EXPECT_TRUE(logs.builder());
  EXPECT_EQ(built, 1);

  NavigationState a{PageLabel::logs, {logs}, ViewMode::desktop, "en", 0};
  NavigationState b = a;
  EXPECT_EQ(a, b);
  b.currentIndex = 1;
  EXPECT_NE(a, b);
  EXPECT_EQ(TextOf(MoreToolsSelectorState{{logs}}),
            "MoreToolsSelectorState(navigationItems: [NavigationItem(icon: view-list, label: PageLabel.logs, "
            "builder: Closure, modes: [NavigationItemMode.desktop, NavigationItemMode.more])])");
  EXPECT_EQ(NavigationItemsState{{logs}}, NavigationItemsState{{logs}});
}

}  // namespace
}  // namespace zelk::app
