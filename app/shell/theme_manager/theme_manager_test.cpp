// The theme root's rules, and the view size it publishes to the real store.
#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/providers/app_state.h"
#include "app/shell/theme_manager/theme_scale.h"
#include "app/shell/theme_manager/view_size_layout.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopFor;

TEST(ThemeScale, TheTextScaleStaysWithinItsRange) {
  struct Case {
    TextScale setting;
    double platform;
    double expected;
  };
  // Enabled settings use their own scale, so 2.0 is cut to 1.4 and 0.5 raised to 0.8. Disabled
  // ones ignore it: the platform's 1.1 passes, 1.75 is cut and 0.6 raised.
  for (const Case& c : {Case{{true, 2.0}, 1.0, 1.4}, Case{{true, 0.5}, 1.0, 0.8}, Case{{true, 1.2}, 1.0, 1.2},
                        Case{{false, 2.0}, 1.1, 1.1}, Case{{false, 1.0}, 1.75, 1.4}, Case{{false, 1.0}, 0.6, 0.8}}) {
    EXPECT_DOUBLE_EQ(ThemeTextScale(c.setting, c.platform), c.expected)
        << c.setting.enable << " " << c.setting.scale << " " << c.platform;
  }
}

TEST(ThemeScale, ATopInsetOverAThirdOfTheViewIsReplaced) {
  // The limit for a height of 800 is 240, so 300 is replaced and 200 is kept.
  EXPECT_DOUBLE_EQ(ThemeTopInset(300, 800), 20);
  EXPECT_DOUBLE_EQ(ThemeTopInset(200, 800), 200);
  EXPECT_DOUBLE_EQ(ThemeTopInset(240, 800), 240);  // exactly 30 % stays
  EXPECT_DOUBLE_EQ(ThemeTopInset(0, 800), 0);
}

TEST(ViewSizeLayout, TheOfferedSizeOrElseTheViewsReachesTheStoreOncePerSize) {
  ui::store::Container store;
  int changes = 0;
  auto sub = store.listen(viewSizeProvider, [&](auto*, auto&) { ++changes; });
  ViewSizeLayoutState layout(store);
  const auto Size = [&] { return store.read(viewSizeProvider); };

  layout.layout(750, 600, std::nullopt);
  EXPECT_EQ(Size(), (WindowProps::Size{}));  // after the frame, not during the layout
  RunLoopFor(20ms);
  EXPECT_EQ(Size(), (WindowProps::Size{750, 600}));

  // The offer is usable, so the view's metrics aren't consulted, and it equals the last published
  // size, so nothing is sent.
  layout.layout(750, 600, ViewMetrics{2000, 1000, 2});  // the same size: nothing new
  layout.layout(0, 600, ViewMetrics{2000, 1000, 2});    // no usable offer: the view's logical size
  RunLoopFor(20ms);
  // The physical 2000 by 1000 at a ratio of 2 makes 1000 by 500.
  EXPECT_EQ(Size(), (WindowProps::Size{1000, 500}));
  EXPECT_EQ(changes, 2);

  // Each case spoils one metric while the offer is unusable too, so layout returns before it
  // publishes; a ratio of 0 must be caught before the division.
  for (const ViewMetrics& unusable : {ViewMetrics{0, 1000, 2}, ViewMetrics{2000, 0, 2}, ViewMetrics{2000, 1000, 0}}) {
    layout.layout(-1, 0, unusable);
  }
  // With neither an offer nor a view, the last size stays in the store.
  layout.layout(0, 0, std::nullopt);
  RunLoopFor(20ms);
  EXPECT_EQ(Size(), (WindowProps::Size{1000, 500}));
  EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace zelk::app
