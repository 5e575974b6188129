/*
 * Pins the integer arithmetic of the bandwidth helpers at its edges: truncation, non-positive
 * intervals, and saturation that keeps finite rates apart from the infinite one.
 */
#include "kernel/transport/quic/congestion/bandwidth.h"

#include <gtest/gtest.h>

namespace zelk::quic::congestion {
namespace {

TEST(BandwidthTest, RatesAndBytes) {
  struct Case {
    ByteCount bytes;
    Duration delta;
    Bandwidth rate;
  };
  const Case cases[] = {
      {1000, kSecond, 8000},
      {1000, 100 * kMillisecond, 80'000},
      {2000, 110 * kMillisecond, 145'448},  // 18181 B/s truncated before the x 8
      {1000, 0, kInfiniteBandwidth},
      {1000, -5, kInfiniteBandwidth},
      {INT64_MAX, 1, kInfiniteBandwidth - 1},  // saturates below infinite
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(BandwidthFromDelta(c.bytes, c.delta), c.rate);
  }
  EXPECT_EQ(BytesFromBandwidthAndTime(8'000'000, kMillisecond), 1000);
  EXPECT_EQ(BytesFromBandwidthAndTime(8'000'000, 0), 0);
  // The product exceeds 64 bits, so the byte count stops at the maximum instead of wrapping.
  EXPECT_EQ(BytesFromBandwidthAndTime(kInfiniteBandwidth, 1000 * kSecond), INT64_MAX);
}

TEST(BandwidthTest, ScalingSaturates) {
  EXPECT_EQ(ScaleBandwidth(1000, 1.25), 1250u);
  EXPECT_EQ(ScaleBandwidth(kInfiniteBandwidth, 0.5), kInfiniteBandwidth);
  // A finite rate must not scale up into the infinite value, which the line above shows is kept
  // even when halved.
  EXPECT_EQ(ScaleBandwidth(kInfiniteBandwidth - 1, 1.25), kInfiniteBandwidth - 1);
  // 40,960 x 2.885 is 118,169.6; the fraction is dropped.
  EXPECT_EQ(ScaleBytes(40'960, 2.885), 118'169);
  EXPECT_EQ(ScaleBytes(INT64_MAX / 2, 3.0), INT64_MAX);
  EXPECT_EQ(ScaleBytes(100, 0.0), 0);
}

}  // namespace
}  // namespace zelk::quic::congestion
