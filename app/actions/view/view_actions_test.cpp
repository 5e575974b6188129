// The view's forwards: brightness and size land after the current frame, the page at once.
#include <gtest/gtest.h>

#include "app/actions/view/navigation_action.h"
#include "app/actions/view/theme_action.h"
#include "app/common/async/testing.h"
#include "app/providers/app_state.h"
#include "app/providers/shell_state.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopUntil;

// Starts with the platform on light while the store holds dark, so a write that came too early or
// not at all would show.
TEST(ViewActions, BrightnessAndViewSizeReachTheStoreAfterTheFrame) {
  Brightness platform = Brightness::light;
  ThemeAction::SetLinks({.platformBrightness = [&] { return platform; }});
  ui::store::Container c;
  ASSERT_EQ(c.read(systemBrightnessProvider), Brightness::dark);
  c.notifier(themeActionProvider).updateBrightness();
  c.notifier(themeActionProvider).updateViewSize({1024, 700});
  // The loop has not run since the two calls, so both tasks still wait and the store keeps its
  // starting values.
  EXPECT_EQ(c.read(systemBrightnessProvider), Brightness::dark);
  EXPECT_EQ(c.read(viewSizeProvider).width, 0);
  EXPECT_TRUE(RunLoopUntil([&] { return c.read(viewSizeProvider).width == 1024; }, 2s));
  // Needs no wait of its own: the brightness was queued before the size, which has already
  // arrived.
  EXPECT_EQ(c.read(systemBrightnessProvider), Brightness::light);
  platform = Brightness::dark;
  c.notifier(themeActionProvider).updateBrightness();
  EXPECT_TRUE(RunLoopUntil([&] { return c.read(systemBrightnessProvider) == Brightness::dark; }, 2s));
  // The installed link captures the local platform by reference and would outlive it, so it is
  // cleared here.
  ThemeAction::SetLinks({});
}

TEST(ViewActions, ToPageSetsTheCurrentPage) {
  ui::store::Container c;
  c.notifier(navigationActionProvider).toPage(PageLabel::proxies);
  EXPECT_EQ(c.read(currentPageLabelProvider), PageLabel::proxies);
}

}  // namespace
}  // namespace zelk::app
