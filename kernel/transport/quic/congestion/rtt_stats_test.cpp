#include "kernel/transport/quic/congestion/rtt_stats.h"

#include <gtest/gtest.h>

#include "kernel/transport/quic/congestion/testing/fake_rtt_stats.h"

namespace zelk::quic::congestion {
namespace {

using testing::kMs;

struct RttStep {
  Duration send_delta;
  Duration ack_delay;
  Duration latest, smoothed, min, deviation;
};

// Hand-computed with RFC 9002 5.3: srtt = 7/8 srtt + 1/8 adjusted, rttvar = 3/4 rttvar +
// 1/4 |srtt - adjusted|, the ACK delay taken off only while the sample stays >= min_rtt.
TEST(RTTStatsTest, FollowsTheEstimatorStepByStep) {
  const RttStep steps[] = {
      {100 * kMs, 0, 100 * kMs, 100 * kMs, 100 * kMs, 50 * kMs},
      // 140 - 20 = 120 >= min: adjusted 120; rttvar = (150 + 20)/4, srtt = (700 + 120)/8.
      {140 * kMs, 20 * kMs, 140 * kMs, 102'500'000, 100 * kMs, 42'500'000},
      // 110 - 25 = 85 < min 100: the delay is not taken off; min unchanged.
      {110 * kMs, 25 * kMs, 110 * kMs, 103'437'500, 100 * kMs, 33'750'000},
      // A new minimum; the ACK delay is capped at max_ack_delay 25 ms (90 - 25 < 90: kept).
      {90 * kMs, 40 * kMs, 90 * kMs, 101'757'812, 90 * kMs, 28'671'875},
      // Non-positive samples change nothing.
      {0, 0, 90 * kMs, 101'757'812, 90 * kMs, 28'671'875},
      {-5, 0, 90 * kMs, 101'757'812, 90 * kMs, 28'671'875},
  };
  RTTStats stats;
  stats.SetMaxAckDelay(25 * kMs);
  EXPECT_FALSE(stats.HasSample());
  EXPECT_EQ(stats.SmoothedRTT(), 0);
  EXPECT_EQ(stats.InitialRTT(), RTTStats::kInitialRTT);
  int index = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(index++);
    stats.UpdateRTT(step.send_delta, step.ack_delay);
    EXPECT_EQ(stats.LatestRTT(), step.latest);
    EXPECT_EQ(stats.SmoothedRTT(), step.smoothed);
    EXPECT_EQ(stats.MinRTT(), step.min);
    EXPECT_EQ(stats.MeanDeviation(), step.deviation);
  }
  EXPECT_EQ(stats.MaxAckDelay(), 25 * kMs);
}

TEST(RTTStatsTest, ProbeTimeoutAndReset) {
  RTTStats stats;
  stats.SetMaxAckDelay(25 * kMs);
  EXPECT_EQ(stats.PTO(true), 2 * RTTStats::kInitialRTT);
  stats.UpdateRTT(100 * kMs, 0);
  // 100 + 4 x 50 + 25.
  EXPECT_EQ(stats.PTO(true), 325 * kMs);
  EXPECT_EQ(stats.PTO(false), 300 * kMs);
  stats.Reset();
  EXPECT_FALSE(stats.HasSample());
  EXPECT_EQ(stats.MinRTT(), 0);
  EXPECT_EQ(stats.MaxAckDelay(), 25 * kMs);
}

}  // namespace
}  // namespace zelk::quic::congestion
