/*
 * Checks the curves at their ends and at known points, and the default spring over its first
 * second.
 */
#include "app/widgets/motion/curve.h"

#include <gtest/gtest.h>

namespace zelk::app::widgets {
namespace {

TEST(Cubic, EndsAreFixedAndKnownPointsHold) {
  for (Cubic c : {curves::kEase, curves::kStandard, curves::kEaseOutBack, curves::kEmphasizedDecelerate}) {
    EXPECT_DOUBLE_EQ(c(0), 0);
    EXPECT_DOUBLE_EQ(c(1), 1);
  }
  EXPECT_NEAR(curves::kLinear(0.3), 0.3, 1e-9);
  EXPECT_NEAR(curves::kEaseInOut(0.5), 0.5, 1e-9);  // symmetric
  EXPECT_GT(curves::kEaseOutBack(0.7), 1.0);        // overshoots near its end
  EXPECT_LT(curves::kEaseInBack(0.2), 0.0);         // and the other one near its start
  // Flipping {0.4, 0, 0.2, 1} gives {0.8, 0, 0.6, 1}; each side is searched separately, hence the
  // tolerance.
  Cubic f = curves::kStandard.flipped();
  for (double t : {0.1, 0.4, 0.8}) EXPECT_NEAR(f(t), 1 - curves::kStandard(1 - t), 1e-6);
}

TEST(Spring, TheLoadingMorphSpringOvershootsAndSettlesAtOne) {
  Spring s;  // damping ratio 0.6
  EXPECT_NEAR(s(0), 0, 1e-12);
  double peak = 0;
  for (double t = 0; t < 1; t += 0.001) peak = std::max(peak, s(t));
  EXPECT_GT(peak, 1.0);
  // At 0.1 s the spring is only near 0.70; by 1 s its swing has decayed to about 0.0002.
  EXPECT_FALSE(s.settled(0.1));
  EXPECT_TRUE(s.settled(1.0));
}

}  // namespace
}  // namespace zelk::app::widgets
