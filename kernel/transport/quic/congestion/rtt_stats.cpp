/*
 * Turns round-trip samples into smoothed RTT, minimum RTT and mean deviation with integer
 * arithmetic, and derives the probe timeout from them.
 */
#include "kernel/transport/quic/congestion/rtt_stats.h"

#include <algorithm>
#include <cstdlib>

namespace zelk::quic::congestion {

void RTTStats::UpdateRTT(Duration send_delta, Duration ack_delay) {
  if (send_delta <= 0) return;
  latest_rtt_ = send_delta;
  if (!has_sample_) {
    // RFC 9002 5.3: the first sample seeds every estimate.
    has_sample_ = true;
    min_rtt_ = send_delta;
    smoothed_rtt_ = send_delta;
    mean_deviation_ = send_delta / 2;
    return;
  }
  min_rtt_ = std::min(min_rtt_, send_delta);
  if (max_ack_delay_ > 0) ack_delay = std::min(ack_delay, max_ack_delay_);
  Duration adjusted = send_delta;
  if (ack_delay > 0 && send_delta - ack_delay >= min_rtt_) adjusted = send_delta - ack_delay;
  // The deviation must be updated before the smoothed RTT, as it measures against the old value:
  // smoothed 100, adjusted 120, deviation 50 gives (150 + 20) / 4 = 42.5.
  mean_deviation_ = (3 * mean_deviation_ + std::llabs(smoothed_rtt_ - adjusted)) / 4;
  smoothed_rtt_ = (7 * smoothed_rtt_ + adjusted) / 8;
}

void RTTStats::Reset() {
  latest_rtt_ = smoothed_rtt_ = min_rtt_ = mean_deviation_ = 0;
  has_sample_ = false;
}

Duration RTTStats::PTO(bool include_max_ack_delay) const {
  // Without a sample this is 666 ms, and max_ack_delay_ is not added.
  if (!has_sample_) return 2 * kInitialRTT;
  Duration pto = smoothed_rtt_ + std::max(4 * mean_deviation_, kMillisecond);
  if (include_max_ack_delay) pto += max_ack_delay_;
  return pto;
}

}  // namespace zelk::quic::congestion
