/*
 * Checks the packing against slots, heights and strides written out in a table, and the choice of
 * a single slot over given column heights.
 */
#include "app/widgets/grid/grid_slots.h"

#include <gtest/gtest.h>

namespace zelk::app::widgets {
namespace {

// In the gap case the third tile brings columns 4 to 7 to 240 while columns 0 to 3 stand at 200,
// so the fourth goes back to the left at 200.
TEST(PackGridSlots, TilesByTheirSpans) {
  struct Case {
    const char* name;
    std::vector<int> spans;
    int count;
    std::vector<double> extents;
    double width, crossSpacing, mainSpacing;
    std::vector<GridSlot> slots;
    double height;
  } cases[] = {
      {"no tiles", {}, 8, {}, 300, 10, 10, {}, 0},
      {"a narrow tile fills the gap beside a tall one",
       {8, 4, 4, 4},
       8,
       {100, 80, 120, 60},
       790,
       10,
       10,
       {{0, 0}, {0, 110}, {4, 110}, {0, 200}},
       260},
      {"square cells", {1, 1, 1}, 2, {72, 36, 36}, 72, 0, 0, {{0, 0}, {1, 0}, {1, 36}}, 72},
      {"a span wider than the grid takes it all, below the highest column",
       {1, 3},
       2,
       {50, 20},
       100,
       0,
       0,
       {{0, 0}, {0, 50}},
       70},
  };
  for (const auto& c : cases) {
    GridGeometry g = packGridSlots(c.spans, c.count, c.extents, c.width, c.crossSpacing, c.mainSpacing);
    EXPECT_EQ(g.slots, c.slots) << c.name;
    EXPECT_DOUBLE_EQ(g.height, c.height) << c.name;
    EXPECT_DOUBLE_EQ(g.stride, (c.width + c.crossSpacing) / c.count) << c.name;
  }
}

// The last row has only three level columns at 0, too few for a span of 4, so the tile rests on
// the 5.
TEST(GridOrigin, LevelWithinAPixelAndLeftmostFirst) {
  EXPECT_EQ(GridOrigin({100.5, 100}, 1), (GridSlot{0, 100.5}));
  EXPECT_EQ(GridOrigin({0, 10, 0}, 2), (GridSlot{0, 10}));
  EXPECT_EQ(GridOrigin({30, 10, 10, 20}, 2), (GridSlot{1, 10}));
  EXPECT_EQ(GridOrigin({5, 0, 0, 0}, 4), (GridSlot{0, 5}));
}

}  // namespace
}  // namespace zelk::app::widgets
