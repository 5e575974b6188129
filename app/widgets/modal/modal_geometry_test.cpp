/*
 * Checks dialog limits and sheet edges against sizes worked out by hand, with no widget involved.
 */
#include "app/widgets/modal/modal_geometry.h"

#include <gtest/gtest.h>

namespace zelk::app::widgets {
namespace {

TEST(DialogContentBox, SizedByTheWindow) {
  EXPECT_EQ(DialogContentBox(1000, 900), (DialogBox{300, 500}));
  // 360 - 40 = 320 is below the cap of 500, so the window decides the height.
  EXPECT_EQ(DialogContentBox(1000, 360), (DialogBox{300, 320}));
  EXPECT_EQ(DialogContentBox(250, 900), (DialogBox{210, 500}));
  EXPECT_EQ(DialogContentBox(30, 900).width, 0);
}

TEST(SheetPlacement, SlidesInFromItsEdge) {
  // Half open, 180 of the 360 show.
  EXPECT_DOUBLE_EQ(SideSheetX(1000, 360, 0.5), 820);
  EXPECT_DOUBLE_EQ(SideSheetX(1000, 360, 0), 1000);
  EXPECT_DOUBLE_EQ(SideSheetX(1000, 360, 1), 640);
  EXPECT_DOUBLE_EQ(BottomSheetY(800, 300, 1), 500);
  EXPECT_DOUBLE_EQ(BottomSheetY(800, 300, 0), 800);
}

}  // namespace
}  // namespace zelk::app::widgets
