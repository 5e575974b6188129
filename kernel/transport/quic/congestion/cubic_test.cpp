#include "kernel/transport/quic/congestion/cubic.h"

#include <gtest/gtest.h>

#include "kernel/transport/quic/congestion/hybrid_slow_start.h"
#include "kernel/transport/quic/congestion/testing/fake_rtt_stats.h"

namespace zelk::quic::congestion {
namespace {

using testing::kMs;

// After a loss at 100,000 bytes the curve starts at 70,000 and returns to the origin after
// K = cbrt(2095105 x 30000) = 3975/1024 s; the values are the fixed-point curve computed by
// hand (origin -/+ 410 x 1280 x |K - t|^3 >> 40).
TEST(CubicTest, WindowFollowsTheCubicCurveAfterALoss) {
  Cubic cubic;
  EXPECT_EQ(cubic.CongestionWindowAfterPacketLoss(100'000), 70'000);
  EXPECT_EQ(cubic.LastMaxCongestionWindow(), 100'000);
  const MonoTime epoch = 50 * kSecond;
  struct Point {
    double seconds;
    ByteCount window;
  };
  const Point curve[] = {
      {0, 70'022}, {1, 87'735}, {2, 96'585}, {3.88, 100'000}, {5, 100'716}, {8, 135'793},
  };
  // The first ACK starts the epoch at the window of 70,000; later ones pass a window large
  // enough that the half-of-acked limit does not cut the curve.
  bool first = true;
  for (const auto& point : curve) {
    SCOPED_TRACE(point.seconds);
    const auto time = epoch + static_cast<MonoTime>(point.seconds * kSecond);
    EXPECT_EQ(cubic.CongestionWindowAfterAck(1280, first ? 70'000 : 1'000'000, 0, time), point.window);
    first = false;
  }
}

TEST(CubicTest, LossesAndTheRenoFriendlyRegion) {
  struct Case {
    const char* name;
    ByteCount last_max, current, window_after, last_max_after;
  };
  const Case cases[] = {
      {"first loss", 0, 100'000, 70'000, 100'000},
      {"below the last origin: fast convergence", 200'000, 100'000, 70'000, 85'000},
      {"within one datagram of the origin", 101'000, 100'000, 70'000, 100'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cubic cubic;
    cubic.SetLastMaxCongestionWindowForTest(c.last_max);
    EXPECT_EQ(cubic.CongestionWindowAfterPacketLoss(c.current), c.window_after);
    EXPECT_EQ(cubic.LastMaxCongestionWindow(), c.last_max_after);
  }

  // Without a loss (the origin is the current window) growth comes from the Reno estimate
  // and is at most half of what was acknowledged.
  Cubic cubic;
  const ByteCount start = cubic.CongestionWindowAfterAck(1280, 10'000, 0, kSecond);
  // The curve stays at its origin (10,000); the Reno estimate adds
  // 1280 x alpha 0.5294 x 1280 / 10,000 = 86 bytes.
  EXPECT_EQ(start, 10'086);
  // 29 s later the curve is far above: the half of 100,000 acknowledged bytes limits it.
  EXPECT_EQ(cubic.CongestionWindowAfterAck(100'000, 10'000, 0, 30 * kSecond), 60'000);
}

TEST(HybridSlowStartTest, DelayIncreaseEndsSlowStart) {
  struct Case {
    const char* name;
    Duration min_rtt, round_rtt;
    ByteCount window_packets;
    bool exit;
  };
  const Case cases[] = {
      {"an eighth of 100 ms is 12.5 ms: 120 ms exceeds it", 100 * kMs, 120 * kMs, 20, true},
      {"110 ms does not", 100 * kMs, 110 * kMs, 20, false},
      {"below 16 packets never", 100 * kMs, 120 * kMs, 15, false},
      {"at 16 packets", 100 * kMs, 120 * kMs, 16, true},
      {"the threshold is at least 4 ms: 13 ms over 10 ms is not enough", 10 * kMs, 13 * kMs, 20, false},
      {"15 ms over 10 ms is", 10 * kMs, 15 * kMs, 20, true},
      {"the threshold is at most 16 ms: 215 ms over 200 ms is not enough", 200 * kMs, 215 * kMs, 20, false},
      {"217 ms over 200 ms is", 200 * kMs, 217 * kMs, 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HybridSlowStart hystart;
    hystart.OnPacketSent(100);
    for (int sample = 1; sample < 8; ++sample) {
      EXPECT_FALSE(hystart.ShouldExitSlowStart(c.round_rtt, c.min_rtt, c.window_packets));
    }
    EXPECT_TRUE(hystart.Started());
    EXPECT_EQ(hystart.ShouldExitSlowStart(c.round_rtt, c.min_rtt, c.window_packets), c.exit);
  }
}

TEST(HybridSlowStartTest, AFoundIncreaseHoldsAtAnyWindowUntilRestart) {
  HybridSlowStart hystart;
  hystart.OnPacketSent(10);
  for (int sample = 0; sample < 8; ++sample) hystart.ShouldExitSlowStart(120 * kMs, 100 * kMs, 4);
  EXPECT_TRUE(hystart.HystartFound());
  // Found in this round below 16 packets: from the next call on the answer is yes.
  EXPECT_TRUE(hystart.ShouldExitSlowStart(100 * kMs, 100 * kMs, 4));
  // The round ends past packet 10.
  hystart.OnPacketAcked(10);
  EXPECT_TRUE(hystart.Started());
  hystart.OnPacketAcked(11);
  EXPECT_FALSE(hystart.Started());
  hystart.Restart();
  EXPECT_FALSE(hystart.HystartFound());
  EXPECT_FALSE(hystart.ShouldExitSlowStart(100 * kMs, 100 * kMs, 40));
}

TEST(HybridSlowStartTest, OnlyTheFirstEightSamplesOfARoundCount) {
  HybridSlowStart hystart;
  hystart.OnPacketSent(5);
  // Seven high samples and one low one: the round's minimum is the low one.
  for (int sample = 0; sample < 7; ++sample) hystart.ShouldExitSlowStart(130 * kMs, 100 * kMs, 40);
  EXPECT_FALSE(hystart.ShouldExitSlowStart(101 * kMs, 100 * kMs, 40));
  // Later samples of the round change nothing.
  for (int sample = 0; sample < 20; ++sample) {
    EXPECT_FALSE(hystart.ShouldExitSlowStart(300 * kMs, 100 * kMs, 40));
  }
}

}  // namespace
}  // namespace zelk::quic::congestion
