#include "app/widgets/container/container_transform.h"

#include <gtest/gtest.h>

#include "app/widgets/motion/curve.h"

namespace zelk::app::widgets {
namespace {

using Status = Animation::Status;

const ContainerShape kRow{{16, 200, 300, 64}, 12, Color{1, 0, 0, 1}};
const ContainerShape kNavigator{{0, 0, 600, 800}, 0, Color{0, 0, 1, 1}};

TEST(TweenSequenceTest, FadeHoldsTheFirstFifthRisesOverTheSecondAndHoldsTheRest) {
  struct Case {
    double t, forward, flipped;
  };
  // Flipped: none for three fifths, rising over the fourth, all over the last.
  for (const Case& c : {Case{0, 0, 0},
                        {0.1, 0, 0},
                        {0.2, 0, 0},
                        {0.3, 0.5, 0},
                        {0.4, 1, 0},
                        {0.6, 1, 0},
                        {0.7, 1, 0.5},
                        {0.8, 1, 1},
                        {0.9, 1, 1},
                        {1, 1, 1}}) {
    EXPECT_NEAR(FadeSequence()(c.t), c.forward, 1e-9) << c.t;
    EXPECT_NEAR(FlippedFadeSequence()(c.t), c.flipped, 1e-9) << c.t;
  }
}

TEST(TweenSequenceTest, FlippingKeepsEachTweenAndSwapsTheWeights) {
  TweenSequence s({{0, 10, 1}, {10, 20, 3}});
  EXPECT_NEAR(s(0.25), 10, 1e-9);
  EXPECT_NEAR(s.flipped()(0.75), 10, 1e-9);  // the first tween now takes three quarters
  EXPECT_NEAR(s.flipped()(0.375), 5, 1e-9);
  EXPECT_NEAR(s.flipped()(1), 20, 1e-9);
}

TEST(ContainerTransformTest, OpeningGrowsTheBoxAlongTheStandardEasingAndFadesThePageInAfterAFifth) {
  // 300 ms: the page is transparent to 60 ms, fades in to 120 ms and stays opaque.
  for (double ms : {0.0, 30.0, 60.0, 90.0, 120.0, 210.0, 299.0}) {
    const double t = ms / 300;
    const ContainerFrame f = ContainerTransformAt(t, Status::forward, false, kRow, kNavigator);
    const double c = curves::kStandard(t);
    EXPECT_NEAR(f.bounds.x, 16 - 16 * c, 1e-9) << ms;
    EXPECT_NEAR(f.bounds.y, 200 - 200 * c, 1e-9) << ms;
    EXPECT_NEAR(f.bounds.width, 300 + 300 * c, 1e-9) << ms;
    EXPECT_NEAR(f.bounds.height, 64 + 736 * c, 1e-9) << ms;
    EXPECT_NEAR(f.radius, 12 - 12 * c, 1e-9) << ms;
    EXPECT_NEAR(f.openOpacity, std::clamp((ms - 60) / 60, 0.0, 1.0), 1e-9) << ms;
    EXPECT_EQ(f.closedOpacity, 1) << ms;
    EXPECT_FALSE(f.completed);
  }
  const ContainerFrame start = ContainerTransformAt(0, Status::dismissed, false, kRow, kNavigator);
  EXPECT_EQ(start.bounds, kRow.bounds) << "the box starts exactly on the row";
  EXPECT_EQ(start.color, kRow.color);
}

TEST(ContainerTransformTest, TheColourMovesFromClosedToOpenOnTheFadesFifths) {
  auto blue = [](double t, Status s) { return ContainerTransformAt(t, s, false, kRow, kNavigator).color.b; };
  EXPECT_NEAR(blue(0.1, Status::forward), 0, 1e-9);
  EXPECT_NEAR(blue(0.3, Status::forward), 0.5, 1e-9);
  EXPECT_NEAR(blue(0.5, Status::forward), 1, 1e-9);
  EXPECT_NEAR(blue(0.9, Status::reverse), 1, 1e-9);  // closing keeps the open colour first
  EXPECT_NEAR(blue(0.7, Status::reverse), 0.5, 1e-9);
  EXPECT_NEAR(blue(0.5, Status::reverse), 0, 1e-9);
  // Both ends the scheme's surface, as the container uses it: one colour throughout.
  const ContainerShape a{kRow.bounds, 0, Color{0.9, 0.9, 0.95, 1}}, b{kNavigator.bounds, 0, a.color};
  for (double t : {0.0, 0.25, 0.35, 0.7, 1.0})
    EXPECT_EQ(ContainerTransformAt(t, Status::forward, false, a, b).color, a.color);
}

TEST(ContainerTransformTest, ClosingMirrorsTheOpeningAndEndsExactlyOnTheRow) {
  // Reverse runs the value from 1 to 0: opaque for the first 60 ms, fading out to 120 ms.
  for (double ms : {0.0, 30.0, 60.0, 90.0, 120.0, 200.0}) {
    const double t = 1 - ms / 300;
    const ContainerFrame f = ContainerTransformAt(t, Status::reverse, false, kRow, kNavigator);
    EXPECT_NEAR(f.openOpacity, std::clamp(1 - (ms - 60) / 60, 0.0, 1.0), 1e-9) << ms;
    const double c = curves::kStandard.flipped()(t);
    EXPECT_NEAR(f.bounds.width, 300 + 300 * c, 1e-9) << ms;
  }
  EXPECT_EQ(ContainerTransformAt(0, Status::reverse, false, kRow, kNavigator).bounds, kRow.bounds);
  EXPECT_EQ(ContainerTransformAt(0, Status::dismissed, false, kRow, kNavigator).bounds, kRow.bounds);
}

TEST(ContainerTransformTest, AClosingThatInterruptsTheOpeningKeepsTheForwardSequencesAndCurve) {
  EXPECT_TRUE(TransitionWasInterrupted(Status::forward, Status::reverse));
  EXPECT_TRUE(TransitionWasInterrupted(Status::reverse, Status::forward));
  EXPECT_FALSE(TransitionWasInterrupted(Status::completed, Status::reverse));
  EXPECT_FALSE(TransitionWasInterrupted(Status::dismissed, Status::forward));
  // At the point of the turn the frame is the forward one, so nothing jumps.
  for (double t : {0.15, 0.3, 0.5}) {
    const ContainerFrame forward = ContainerTransformAt(t, Status::forward, false, kRow, kNavigator);
    const ContainerFrame turned = ContainerTransformAt(t, Status::reverse, true, kRow, kNavigator);
    EXPECT_EQ(turned.bounds, forward.bounds) << t;
    EXPECT_EQ(turned.openOpacity, forward.openOpacity) << t;
    EXPECT_EQ(turned.radius, forward.radius) << t;
    // A normal closing at the same value would show the page at another opacity and place.
    const ContainerFrame normal = ContainerTransformAt(t, Status::reverse, false, kRow, kNavigator);
    EXPECT_NE(normal.bounds, forward.bounds) << t;
  }
}

TEST(ContainerTransformTest, OnceOpenThePageAloneFillsTheNavigator) {
  const ContainerFrame f = ContainerTransformAt(1, Status::completed, false, kRow, kNavigator);
  EXPECT_TRUE(f.completed);
  EXPECT_EQ(f.bounds, kNavigator.bounds);
  EXPECT_EQ(f.openOpacity, 1);
  EXPECT_EQ(f.radius, kNavigator.radius);
}

}  // namespace
}  // namespace zelk::app::widgets
