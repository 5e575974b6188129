// The RTT estimator of RFC 9002 section 5: what a QUIC connection keeps from its ACKs and
// hands to its congestion controller as an RTTStatsProvider. Owned and updated by the
// connection's strand only.
#pragma once

#include "kernel/transport/quic/congestion/congestion.h"

namespace zelk::quic::congestion {

class RTTStats final : public RTTStatsProvider {
 public:
  // Before the first sample the smoothed RTT is reported as 0 (no estimate yet); loss
  // detection uses InitialRTT() for its timers meanwhile.
  static constexpr Duration kInitialRTT = 333 * kMillisecond;

  // One RTT sample: the time from sending the largest newly acknowledged packet to the
  // arrival of the ACK frame, and the ACK delay the peer reported in it. The ACK delay is
  // capped at MaxAckDelay (once the handshake is confirmed, as RFC 9002 asks) and taken off
  // only where that leaves the sample at or above the minimum RTT. A non-positive sample is
  // ignored.
  void UpdateRTT(Duration send_delta, Duration ack_delay);

  void SetMaxAckDelay(Duration max_ack_delay) { max_ack_delay_ = max_ack_delay; }
  // Drops the samples of a path that changed (connection migration) but keeps MaxAckDelay.
  void Reset();

  Duration LatestRTT() const override { return latest_rtt_; }
  Duration SmoothedRTT() const override { return smoothed_rtt_; }
  Duration MinRTT() const override { return min_rtt_; }
  Duration MeanDeviation() const override { return mean_deviation_; }
  Duration MaxAckDelay() const override { return max_ack_delay_; }

  bool HasSample() const { return has_sample_; }
  // The smoothed RTT, or kInitialRTT before the first sample.
  Duration InitialRTT() const { return has_sample_ ? smoothed_rtt_ : kInitialRTT; }
  // The probe timeout without the exponential back-off: smoothed + max(4 x rttvar, 1 ms) +
  // max_ack_delay (RFC 9002 section 6.2.1).
  Duration PTO(bool include_max_ack_delay) const;

 private:
  Duration latest_rtt_ = 0;
  Duration smoothed_rtt_ = 0;
  Duration min_rtt_ = 0;
  Duration mean_deviation_ = 0;
  Duration max_ack_delay_ = 0;
  bool has_sample_ = false;
};

}  // namespace zelk::quic::congestion
