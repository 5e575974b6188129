// The segmented tab bar in a window on the virtual display, pressed and dragged with the X
// server's pointer as a user's mouse does.
#include "app/widgets/tabbar/common_tab_bar.h"

#include <gtest/gtest.h>
#include <gtkmm/init.h>
#include <gtkmm/window.h>

#include <memory>

#include "app/widgets/testing/display_test_setup.h"
#include "app/widgets/testing/shot_testing.h"
#include "app/widgets/testing/window_testing.h"
#include "app/widgets/testing/x_pointer_testing.h"

namespace zelk::app::widgets {
namespace {

using app::testing::Pump;
using app::testing::WaitUntil;
using app::testing::XPointer;

enum class Route { rule, global, direct };

// Each test opens its bar in a window of 302 by 28, so the three segments come out 100 wide: 3 *
// 100 plus two gaps of 1. The callback only records what the bar reports and never passes it back,
// so the test decides when the owner answers.
class CommonTabBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Gtk::init_gtkmm_internals();
    app::testing::PublishTestTheme();
  }
  // The direction is set before the window is shown, so the first layout is already mirrored.
  // Returning only after the bar has settled lets a test read the thumb straight away.
  void Open(std::optional<Route> group, std::set<Route> disabled = {}, bool rtl = false) {
    bar_ = std::make_unique<CommonTabBar<Route>>(
        std::vector<CommonTabBar<Route>::Entry>{
            {Route::rule, "Rule"}, {Route::global, "Global"}, {Route::direct, "Direct"}},
        group, [this](const Route& r) { chosen_.push_back(r); }, disabled, colour::Color{1, 1, 1, 1});
    if (rtl) bar_->set_direction(Gtk::TextDirection::RTL);
    window_ = app::testing::PresentInWindow(*bar_, 302, 28);
    ASSERT_TRUE(window_);
    ASSERT_TRUE(WaitUntil([&] { return bar_->settled(); }));
  }
  // The window is null when a test never got it open. Pumping here lets the remaining events run
  // while the bar and the list its callback writes to still exist.
  void TearDown() override {
    if (window_) window_->destroy();
    Pump(50);
  }
  // The middle of segment k as the window sees it (segments are 100 wide with 1-pixel gaps).
  int X(int k) const { return k * 101 + 50; }
  // Takes window coordinates; 14 is half the bar's height of 28.
  void Tap(int x) {
    XPointer p(window_->gobj());
    p.move(x, 14, 40);
    p.button(1, true, 40);
    p.button(1, false, 120);
  }
  // Needs a thumb, as the optional is read unchecked. The thumb reaches 1 past its segment on both
  // sides, so their centres agree: for the first, -1 + 102 / 2 = 50.
  double ThumbCentre() const { return bar_->thumbRect()->x + bar_->thumbRect()->width / 2; }

  std::unique_ptr<CommonTabBar<Route>> bar_;
  std::unique_ptr<Gtk::Window> window_;
  std::vector<Route> chosen_;
};

TEST_F(CommonTabBarTest, ATapReportsTheValueAndTheThumbMovesWhenTheOwnerPassesItBack) {
  Open(Route::rule);
  ASSERT_TRUE(bar_->thumbRect());
  EXPECT_NEAR(ThumbCentre(), 50, 1) << "drawn on its segment at once";
  Tap(X(0));
  EXPECT_TRUE(chosen_.empty()) << "the current value is not reported";
  Tap(X(2));
  ASSERT_EQ(chosen_, std::vector<Route>{Route::direct});
  ASSERT_TRUE(WaitUntil([&] { return bar_->settled(); }));
  EXPECT_NEAR(ThumbCentre(), 50, 1) << "the bar waits for its owner";
  bar_->setGroupValue(Route::direct);
  // Checked before the main loop runs again, so the travel has to start inside the call itself.
  EXPECT_FALSE(bar_->settled()) << "the thumb travels";
  ASSERT_TRUE(WaitUntil([&] { return bar_->settled(); }));
  EXPECT_NEAR(ThumbCentre(), X(2), 1);
  EXPECT_DOUBLE_EQ(bar_->thumbScale(), 1);
  app::testing::SaveShot(*window_, ::zelk::app::testing::ShotDir(), "common-tab-bar-direct");
}

TEST_F(CommonTabBarTest, TheThumbIsDraggedAcrossTheSegmentsAndTheLastOneIsChosen) {
  Open(Route::rule);
  XPointer p(window_->gobj());
  p.move(X(0), 14, 40);
  p.button(1, true, 60);
  EXPECT_TRUE(bar_->thumbDragging());
  ASSERT_TRUE(WaitUntil([&] { return bar_->settled(); }));
  EXPECT_NEAR(bar_->thumbScale(), 0.95, 1e-3) << "the held thumb shrinks";
  p.move(X(1), 14, 60);
  EXPECT_EQ(bar_->highlightedValue(), Route::global);
  p.move(X(2), 14, 60);
  EXPECT_EQ(bar_->highlightedValue(), Route::direct);
  bar_->setGroupValue(Route::global);  // the owner's value waits for the drag
  EXPECT_EQ(bar_->highlightedValue(), Route::direct);
  // The window ends at 302, but X keeps sending motion to the window in which the button went down
  // until it is released.
  p.move(500, 14, 60);
  EXPECT_EQ(bar_->highlightedValue(), Route::direct) << "beyond the end: the end segment";
  EXPECT_TRUE(chosen_.empty()) << "nothing is reported while held";
  p.button(1, false, 100);
  // The segment held at release counts, not the value passed in during the drag.
  EXPECT_EQ(chosen_, std::vector<Route>{Route::direct});
  ASSERT_TRUE(WaitUntil([&] { return bar_->settled(); }));
  EXPECT_DOUBLE_EQ(bar_->thumbScale(), 1) << "released, it springs back";
}

TEST_F(CommonTabBarTest, APressSlidOffTooFarChoosesNothing) {
  Open(Route::rule);
  XPointer p(window_->gobj());
  p.move(X(1), 14, 40);
  p.button(1, true, 40);
  EXPECT_EQ(bar_->pressed(), 1);
  p.move(X(2), 14, 40);
  EXPECT_EQ(bar_->pressed(), 2) << "a press that slides moves to the other segment";
  // The bar's bottom edge is at 28, so 88 lies 60 below it.
  p.move(X(2), 14 + 14 + 60, 40);
  EXPECT_FALSE(bar_->pressed()) << "more than 50 outside the bar";
  p.button(1, false, 100);
  EXPECT_TRUE(chosen_.empty());
  EXPECT_EQ(bar_->highlightedValue(), Route::rule);
}

TEST_F(CommonTabBarTest, RightToLeftAndDisabledAndNoValue) {
  Open(std::nullopt, {Route::global}, /*rtl=*/true);
  EXPECT_FALSE(bar_->thumbRect()) << "no value, no thumb";
  // Mirrored, the middles at 50, 151 and 252 belong to direct, global and rule.
  EXPECT_EQ(bar_->valueForX(X(0)), Route::direct) << "the first entry is the rightmost";
  Tap(X(1));
  EXPECT_TRUE(chosen_.empty()) << "a disabled segment ignores taps";
  Tap(X(2));
  EXPECT_EQ(chosen_, std::vector<Route>{Route::rule});
}

}  // namespace
}  // namespace zelk::app::widgets
