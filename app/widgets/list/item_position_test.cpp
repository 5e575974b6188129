/*
 * Pins how an index and a section size map to a position, with a lone row counting as both start
 * and end, and the gaps of an action row.
 */
#include "app/widgets/list/item_position.h"

#include <gtest/gtest.h>

#include "app/widgets/chip/chips.h"

namespace zelk::app::widgets {
namespace {

TEST(ItemPosition, ByIndexInTheSection) {
  EXPECT_EQ(PositionOf(0, 1), ItemPosition::startAndEnd);
  EXPECT_EQ(PositionOf(0, 3), ItemPosition::start);
  EXPECT_EQ(PositionOf(1, 3), ItemPosition::middle);
  EXPECT_EQ(PositionOf(2, 3), ItemPosition::end);
  EXPECT_TRUE(IsStart(ItemPosition::startAndEnd) && IsEnd(ItemPosition::startAndEnd));
  EXPECT_FALSE(IsStart(ItemPosition::middle) || IsEnd(ItemPosition::middle));
}

TEST(GenActions, SpacesBetweenAndEightAfter) {
  EXPECT_EQ(GenActionGaps(0), (std::vector<int>{8}));
  // The last gap stays 8 even when the gaps between are given as 12.
  EXPECT_EQ(GenActionGaps(3), (std::vector<int>{4, 4, 8}));
  EXPECT_EQ(GenActionGaps(2, 12), (std::vector<int>{12, 8}));
}

}  // namespace
}  // namespace zelk::app::widgets
