// RTT statistics whose values a test sets directly.
#pragma once

#include "kernel/transport/quic/congestion/congestion.h"
#include "kernel/transport/quic/congestion/testing/units.h"

namespace zelk::quic::congestion::testing {

struct FakeRTTStats final : RTTStatsProvider {
  Duration latest = 0, smoothed = 0, min = 0, deviation = 0, max_ack_delay = 0;

  // Sets latest, smoothed and minimum RTT to one value.
  void SetAll(Duration rtt) { latest = smoothed = min = rtt; }

  Duration LatestRTT() const override { return latest; }
  Duration SmoothedRTT() const override { return smoothed; }
  Duration MinRTT() const override { return min; }
  Duration MeanDeviation() const override { return deviation; }
  Duration MaxAckDelay() const override { return max_ack_delay; }
};

}  // namespace zelk::quic::congestion::testing
