/*
 * Checks the landing index against a table of drag positions, including an index past the end and
 * a list of one row.
 */
#include "app/widgets/reorder/drop_index.h"

#include <gtest/gtest.h>

namespace zelk::app::widgets {
namespace {

TEST(DropIndex, TheIndexARowTakesOnceOutOfItsOldPlace) {
  // Four rows 40 high: centres 20, 60, 100, 140.
  const std::vector<double> centres{20, 60, 100, 140};
  const struct {
    const char* what;
    size_t from;
    double at;
    std::optional<size_t> to;
  } cases[] = {
      {"not moved", 1, 60, std::nullopt},
      {"moved less than to the next centre", 1, 99, std::nullopt},
      {"past the next centre", 1, 101, 2},
      {"past the last centre", 0, 141, 3},
      {"the first row to the end, far below", 0, 1000, 3},
      {"the last row above the first centre", 3, 19, 0},
      {"the last row up by one", 3, 99, 2},
      {"far above", 2, -500, 0},
      {"a row that is not there", 4, 0, std::nullopt},
  };
  // For row 1 at 101, the other centres below that are 20 and 100, which gives 2; at 99 only 20
  // counts, which gives 1, its own place, and so no index.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DropIndex(centres, c.from, c.at), c.to);
  }
  EXPECT_EQ(DropIndex({20}, 0, 500), std::nullopt) << "a single row has only its own place";
}

}  // namespace
}  // namespace zelk::app::widgets
