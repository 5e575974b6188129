#include "app/widgets/chart/donut_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace zelk::app::widgets {
namespace {

const colour::Color kUp{1, 0, 0, 1}, kDown{0, 0, 1, 1};

TEST(DonutGeometry, TwoEqualSegmentsInAHundredSquare) {
  // Zero and zero still weigh one each: two halves.
  DonutRing ring = donutRing({DonutChartData(0, kUp), DonutChartData(0, kDown)}, 100, 100, 10);
  EXPECT_DOUBLE_EQ(ring.diameter, 90);
  EXPECT_NEAR(ring.gap, 0.2672, 1e-4);
  ASSERT_EQ(ring.arcs.size(), 2u);
  EXPECT_NEAR(ring.arcs[0].sweep, 2.8744, 1e-4);
  EXPECT_NEAR(ring.arcs[1].sweep, 2.8744, 1e-4);
  EXPECT_NEAR(ring.arcs[0].start, -1.4372, 1e-4);
  EXPECT_NEAR(ring.arcs[1].start, ring.arcs[0].start + ring.arcs[0].sweep + ring.gap, 1e-12);
  EXPECT_EQ(ring.arcs[1].color, kDown);
}

TEST(DonutGeometry, NothingToDrawAndSegmentsWithoutSweep) {
  EXPECT_TRUE(donutRing({}, 100, 100, 10).arcs.empty());
  // A weight below zero has no sweep: no arc and no advance, the others keep their share of
  // the ring less two gaps.
  DonutRing ring = donutRing({DonutChartData(3, kUp), DonutChartData(-3, kDown)}, 100, 100, 10);
  ASSERT_EQ(ring.arcs.size(), 1u);
  EXPECT_NEAR(ring.arcs[0].sweep, 4.0 / 2 * (2 * std::numbers::pi - 2 * ring.gap), 1e-9);
  // Weights summing to nothing draw nothing.
  EXPECT_TRUE(donutRing({DonutChartData(-1, kUp), DonutChartData(-1, kDown)}, 100, 100, 10).arcs.empty());
}

TEST(DonutGeometry, TheGlideRunsOnALogarithmicScale) {
  std::vector<DonutChartData> from{DonutChartData(0, kUp), DonutChartData(1000, kDown)};
  std::vector<DonutChartData> to{DonutChartData(1000, kUp), DonutChartData(0, kDown)};
  auto mid = interpolateDonut(from, to, 0.5);
  ASSERT_EQ(mid.size(), 2u);
  // Stored 1 and 1001: the geometric middle is about 31.64, plus the one of every segment.
  EXPECT_NEAR(mid[0].value(), 32.64, 0.01);
  EXPECT_NEAR(mid[1].value(), 32.64, 0.01);
  EXPECT_EQ(mid[0].color(), kUp) << "the new list's colours";
  // An interpolated weight is a value again, so it gains the one once more.
  auto end = interpolateDonut(from, to, 1);
  EXPECT_NEAR(end[0].value(), 1002, 1e-6);
  EXPECT_NEAR(end[1].value(), 2, 1e-9);
  // Another number of segments is shown at once.
  std::vector<DonutChartData> three{DonutChartData(1, kUp), DonutChartData(2, kDown), DonutChartData(3, kUp)};
  EXPECT_EQ(interpolateDonut(from, three, 0.3), three);
  EXPECT_EQ(DonutChartData(2.5, kUp).text(), "DonutChartData{_value: 3.5}");
}

}  // namespace
}  // namespace zelk::app::widgets
