// The poses of a card along its enter and leave runs, and the run times on a frame clock.
#include "app/widgets/notices/notice_motion.h"

#include <gtest/gtest.h>

namespace zelk::app::notices {
namespace {

constexpr int64_t kMs = 1000;  // frame times are in microseconds

TEST(NoticeMotionTest, PosesFollowTheirCurvesOverTheirShareOfTheRun) {
  struct Case {
    NoticeRun run;
    double value;
    NoticePose pose;
  };
  const double outHalf = EaseOut(0.5);
  for (const Case& k : {
           Case{NoticeRun::enter, 0, {0, kSlideShare, 0}},
           Case{NoticeRun::enter, 0.2, {outHalf, kSlideShare * (1 - Decelerate(0.2 / 0.85)), Decelerate(0.25)}},
           Case{NoticeRun::enter, 0.8, {1, kSlideShare * (1 - Decelerate(0.8 / 0.85)), 1}},
           Case{NoticeRun::enter, 1, {1, 0, 1}},
           Case{NoticeRun::leave, 1, {1, 0, 1}},
           Case{NoticeRun::leave, 0.75, {1 - EaseIn(0.5), kSlideShare * EaseInCubic(0.25 / 0.55), 1}},
           Case{NoticeRun::leave, 0.3, {0, kSlideShare, 1 - Accelerate(0.35 / 0.65)}},
           Case{NoticeRun::leave, 0, {0, kSlideShare, 0}},
           Case{NoticeRun::swipedLeave, 0.5, {1, 0, 0.75}},
           Case{NoticeRun::swipedLeave, 0, {1, 0, 0}},
       }) {
    const NoticePose p = PoseOf(k.run, k.value);
    EXPECT_NEAR(p.opacity, k.pose.opacity, 1e-9) << k.value;
    EXPECT_NEAR(p.slide, k.pose.slide, 1e-9) << k.value;
    EXPECT_NEAR(p.height, k.pose.height, 1e-9) << k.value;
  }
  // The standard easings: ease-in starts slow, ease-out ends slow.
  EXPECT_NEAR(EaseIn(0.5), 0.315, 0.005);
  EXPECT_NEAR(EaseOut(0.5), 0.685, 0.005);
  for (double t : {0.0, 1.0}) {
    EXPECT_DOUBLE_EQ(EaseIn(t), t);
    EXPECT_DOUBLE_EQ(EaseOut(t), t);
  }
}

TEST(NoticeMotionTest, RunsTakeTheirTimeFromTheFirstFrameAndResumeWhereTheyStopped) {
  NoticeMotion m;
  m.Start(NoticeRun::enter);
  EXPECT_TRUE(m.Tick(7000 * kMs));  // the clock starts here
  EXPECT_DOUBLE_EQ(m.value(), 0);
  EXPECT_TRUE(m.Tick(7250 * kMs));
  EXPECT_DOUBLE_EQ(m.value(), 0.5);
  // Cut short: the leave starts from the half and takes half of its 400 ms.
  m.Start(NoticeRun::leave);
  m.Tick(8000 * kMs);
  EXPECT_TRUE(m.Tick(8100 * kMs));
  EXPECT_DOUBLE_EQ(m.value(), 0.25);
  EXPECT_FALSE(m.Tick(8200 * kMs));
  EXPECT_TRUE(m.dismissed());

  NoticeMotion shown(1);
  shown.Start(NoticeRun::swipedLeave);
  shown.Tick(0);
  shown.Tick(100 * kMs);
  EXPECT_DOUBLE_EQ(shown.value(), 0.5);
  shown.Finish();
  EXPECT_TRUE(shown.dismissed());
  EXPECT_EQ(shown.pose(), (NoticePose{1, 0, 0}));

  NoticeMotion entered(1);
  entered.Start(NoticeRun::enter);
  EXPECT_FALSE(entered.running());  // already in place
}

}  // namespace
}  // namespace zelk::app::notices
