/*
 * Checks the geometry functions with plain numbers, no window needed: three segments of 80 with
 * 1-pixel gaps serve as the bar, and exact results pin the widths, the segment choice and the
 * thumb's edges.
 */
#include "app/widgets/tabbar/segmented_layout.h"

#include <gtest/gtest.h>

namespace zelk::app::widgets {
namespace {

TEST(SegmentedLayout, EqualSegmentsFromTheWidestLabelWithinTheWidthAllowed) {
  struct Case {
    double widest, minWidth, maxWidth, segment, total;
  };
  // Three segments have two gaps, so total is 3 * segment + 2: 60 + 20 gives 80 and 242. At 70 the
  // bar would need 272, so the gaps come off the 200 first and (200 - 2) / 3 is left for each.
  const Case cases[] = {
      {60, 0, 300, 80, 242},           // the label plus 20
      {70, 0, 200, 198.0 / 3, 200},    // squeezed to the share of the maximum
      {60, 300, 300, 298.0 / 3, 300},  // a fixed width
      {10, 200, 400, 66, 200},         // narrow labels widen to the minimum's share
  };
  for (const auto& c : cases) {
    SegmentedLayout l = segmentedLayout(3, c.widest, c.minWidth, c.maxWidth);
    EXPECT_DOUBLE_EQ(l.segment, c.segment) << c.widest << " " << c.maxWidth;
    EXPECT_DOUBLE_EQ(l.total, c.total) << c.widest << " " << c.maxWidth;
  }
  EXPECT_DOUBLE_EQ(segmentedLayout(0, 50, 40, 300).total, 40) << "no segments: an empty box";
}

TEST(SegmentedLayout, PositionsMapToTheNearestSegment) {
  const std::vector<Span> spans{{0, 80}, {81, 161}, {162, 242}};
  // 80.5 is equally far from both neighbours; the tie goes to the following segment.
  const std::pair<double, int> cases[] = {{-10, 0}, {0, 0}, {80, 0}, {80.5, 1}, {120, 1}, {161.5, 2}, {500, 2}};
  for (auto [x, want] : cases) EXPECT_EQ(closestSegment(spans, x), want) << x;
}

TEST(SegmentedLayout, TheThumbStaysInTheBarAndShrinksTowardItsEnd) {
  const std::vector<Span> spans{{0, 80}, {81, 161}, {162, 242}};
  EXPECT_EQ(thumbFor(spans, 1, 28), (ThumbRect{80, 0, 82, 28}));
  // The limits are -1 and 243. A thumb from -30 to 52 is cut to -1 to 52, width 53, not moved
  // inside whole.
  EXPECT_EQ(clampThumb({-30, 0, 82, 28}, spans), (ThumbRect{-1, 0, 53, 28})) << "left outside after a resize";
  EXPECT_EQ(clampThumb({200, 0, 82, 28}, spans), (ThumbRect{200, 0, 43, 28}));
  const ThumbRect t{0, 0, 100, 20};
  EXPECT_DOUBLE_EQ(scaleThumb(t, 0.9, 0, 3).x, 0) << "the first keeps its left edge";
  EXPECT_DOUBLE_EQ(scaleThumb(t, 0.9, 2, 3).x + scaleThumb(t, 0.9, 2, 3).width, 100) << "the last its right edge";
  EXPECT_DOUBLE_EQ(scaleThumb(t, 0.9, 1, 3).x, 5) << "the middle one about its centre";
  EXPECT_DOUBLE_EQ(scaleThumb(t, 0.9, 0, 1).x, 0) << "a single segment is the first";
  EXPECT_DOUBLE_EQ(scaleThumb(t, 0.9, 1, 3).height, 18);
}

}  // namespace
}  // namespace zelk::app::widgets
