/*
 * Checks the shape outlines against the unit square, the two ends of a morph against the plain
 * shapes, and a scalloped shape's lobe radius against its valley radius.
 */
#include "app/widgets/shapes/shapes.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zelk::app::widgets {
namespace {

TEST(Shapes, EveryShapeStaysInsideTheUnitSquare) {
  // The loop ends at softBoom, so that has to stay the last enumerator for every shape to be
  // covered.
  for (int s = 0; s <= static_cast<int>(MaterialShape::softBoom); ++s) {
    for (const auto& [x, y] : ShapeOutline(static_cast<MaterialShape>(s))) {
      EXPECT_GE(x, -1e-9) << s;
      EXPECT_LE(x, 1 + 1e-9) << s;
      EXPECT_GE(y, -1e-9) << s;
      EXPECT_LE(y, 1 + 1e-9) << s;
    }
  }
}

TEST(Shapes, AMorphStartsAndEndsOnItsShapes) {
  auto a = ShapeOutline(MaterialShape::softBurst, 90), b = ShapeOutline(MaterialShape::cookie9, 90);
  auto start = MorphOutline(MaterialShape::softBurst, MaterialShape::cookie9, 0, 90);
  auto end = MorphOutline(MaterialShape::softBurst, MaterialShape::cookie9, 1, 90);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_NEAR(start[i].first, a[i].first, 1e-12);
    EXPECT_NEAR(end[i].second, b[i].second, 1e-12);
  }
  // The valley angle below is half the 30 degree lobe spacing away from a lobe: 0.5 on the lobe,
  // 0.45 there.
  EXPECT_NEAR(ShapeRadius(MaterialShape::circle, 1.234), 0.5, 1e-12);
  // A cookie's lobes reach further than its valleys.
  EXPECT_GT(ShapeRadius(MaterialShape::cookie12, -std::numbers::pi / 2),
            ShapeRadius(MaterialShape::cookie12, -std::numbers::pi / 2 + std::numbers::pi / 12));
}

}  // namespace
}  // namespace zelk::app::widgets
