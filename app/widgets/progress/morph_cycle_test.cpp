/*
 * Checks that the cycle comes round after seven steps and that a step's end joins the next one's
 * start.
 */
#include "app/widgets/progress/morph_cycle.h"

#include <gtest/gtest.h>

namespace zelk::app::widgets {
namespace {

TEST(MorphCycle, StepsThroughSevenShapesAQuarterTurnEach) {
  MorphCycle c;
  EXPECT_EQ(c.from(), MaterialShape::softBurst);
  EXPECT_DOUBLE_EQ(c.baseRotation(), 90);
  c.advance();
  EXPECT_EQ(c.from(), MaterialShape::cookie9);
  EXPECT_DOUBLE_EQ(c.baseRotation(), 180);
  // Six more after the one above, so the index goes from 6 back to 0.
  for (int i = 1; i < 7; ++i) c.advance();
  EXPECT_EQ(c.from(), MaterialShape::softBurst);
  EXPECT_DOUBLE_EQ(c.baseRotation(), 0);  // 90 + 7 x 90, modulo 360
}

TEST(MorphCycle, AStepLastsAtLeast650MsAndEndsWhereTheNextBegins) {
  MorphCycle c;
  EXPECT_FALSE(c.stepDone(0.3));
  EXPECT_FALSE(c.stepDone(0.64));
  double done = 0;
  for (double t = 0; t < 3; t += 0.01)
    if (c.stepDone(t)) {
      done = t;
      break;
    }
  EXPECT_GE(done, 0.65);
  EXPECT_DOUBLE_EQ(c.progress(done), 1);
  // The angle is continuous across the step: the morph's quarter turn passes into the base.
  const double before = c.rotation(done, 10);
  c.advance();
  // The total of 10 s is the same on both sides, so what is compared is 90 x 1 + 90 before against
  // 0 + 180 after.
  EXPECT_NEAR(c.rotation(0, 10), before, 1e-9);
}

}  // namespace
}  // namespace zelk::app::widgets
