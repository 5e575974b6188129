// The delivery-rate sampler of the BBR sender with profiles: every acknowledged packet
// yields a bandwidth sample, the bytes delivered between its send and its acknowledgement
// over that time, limited by the rate at which they were sent (so that a burst of ACKs
// cannot inflate the estimate). Beside it, the ACK-height tracker measures ACK aggregation:
// bytes acknowledged beyond what the estimated bandwidth explains since an epoch began,
// which the sender adds to its window so that aggregated ACKs do not starve it.
//
// Optional overestimate avoidance (the conservative profile) measures the ack rate from the
// ACK point that preceded the packet's send (the A0 candidates) instead of from the last
// acknowledgement before it, which a compressed run of ACKs would put too late.
#pragma once

#include <cstdint>
#include <span>

#include "kernel/common/deque/deque.h"
#include "kernel/transport/quic/congestion/bandwidth.h"
#include "kernel/transport/quic/congestion/congestion.h"
#include "kernel/transport/quic/congestion/packet_number_indexed_queue.h"
#include "kernel/transport/quic/congestion/windowed_filter.h"

namespace zelk::quic::congestion {

// The connection's totals when a packet was sent.
struct SendTimeState {
  bool is_valid = false;
  bool is_app_limited = false;
  ByteCount total_bytes_sent = 0;
  ByteCount total_bytes_acked = 0;
  ByteCount total_bytes_lost = 0;
  ByteCount bytes_in_flight = 0;  // including the packet itself

  bool operator==(const SendTimeState&) const = default;
};

// What the sampler keeps of each packet in flight.
struct ConnectionStateOnSentPacket {
  MonoTime sent_time = 0;
  ByteCount size = 0;
  ByteCount total_bytes_sent_at_last_acked_packet = 0;
  MonoTime last_acked_packet_sent_time = 0;
  MonoTime last_acked_packet_ack_time = 0;
  SendTimeState send_time_state;
};

struct AckPoint {
  MonoTime ack_time = 0;
  ByteCount total_bytes_acked = 0;
};

// The two most recent ACK points, the less recent first.
class RecentAckPoints {
 public:
  void Update(MonoTime ack_time, ByteCount total_bytes_acked);
  void Clear() { points_[0] = points_[1] = {}; }
  const AckPoint& MostRecentPoint() const { return points_[1]; }
  // The less recent point, or the most recent one while the less recent one is empty.
  const AckPoint& LessRecentPoint() const;

 private:
  AckPoint points_[2];
};

// Bytes acknowledged beyond the bandwidth's share during one aggregation epoch.
struct ExtraAckedEvent {
  ByteCount extra_acked = 0;
  ByteCount bytes_acked = 0;
  Duration time_delta = 0;
  uint64_t round = 0;

  bool operator==(const ExtraAckedEvent&) const = default;
};

// Orders ACK-height events by their extra bytes alone.
struct MaxExtraAckedEventFunc {
  bool operator()(const ExtraAckedEvent& a, const ExtraAckedEvent& b) const { return a.extra_acked >= b.extra_acked; }
};

// The result of one ACK frame.
struct CongestionEventSample {
  Bandwidth sample_max_bandwidth = 0;
  bool sample_is_app_limited = false;
  Duration sample_rtt = INT64_MAX;  // INT64_MAX: no sample
  ByteCount sample_max_inflight = 0;
  SendTimeState last_packet_send_state;
  ByteCount extra_acked = 0;
};

// One acknowledged packet's sample.
struct BandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt = 0;
  Bandwidth send_rate = kInfiniteBandwidth;
  SendTimeState state_at_send;  // is_valid false: no sample
};

class MaxAckHeightTracker {
 public:
  explicit MaxAckHeightTracker(uint64_t window_rounds) : filter_(window_rounds) {}

  ByteCount Get() const { return filter_.GetBest().extra_acked; }
  // Feeds one ACK frame; returns the extra bytes acknowledged in the current epoch (0 when
  // the frame started a new epoch).
  ByteCount Update(Bandwidth bandwidth, bool is_new_max_bandwidth, uint64_t round_trip_count,
                   PacketNumber last_sent_packet_number, PacketNumber last_acked_packet_number, MonoTime ack_time,
                   ByteCount bytes_acked);
  void Reset(ByteCount new_height, uint64_t new_time);

  void SetFilterWindowLength(uint64_t length) { filter_.SetWindowLength(length); }
  void SetAckAggregationBandwidthThreshold(double threshold) { ack_aggregation_bandwidth_threshold_ = threshold; }
  double AckAggregationBandwidthThreshold() const { return ack_aggregation_bandwidth_threshold_; }
  void SetStartNewAggregationEpochAfterFullRound(bool value) { start_new_aggregation_epoch_after_full_round_ = value; }
  void SetReduceExtraAckedOnBandwidthIncrease(bool value) { reduce_extra_acked_on_bandwidth_increase_ = value; }
  uint64_t NumAckAggregationEpochs() const { return num_ack_aggregation_epochs_; }

 private:
  WindowedFilter<ExtraAckedEvent, MaxExtraAckedEventFunc> filter_;
  MonoTime aggregation_epoch_start_time_ = 0;
  ByteCount aggregation_epoch_bytes_ = 0;
  PacketNumber last_sent_packet_number_before_epoch_ = -1;
  uint64_t num_ack_aggregation_epochs_ = 0;
  double ack_aggregation_bandwidth_threshold_ = 1.0;
  bool start_new_aggregation_epoch_after_full_round_ = false;
  bool reduce_extra_acked_on_bandwidth_increase_ = false;
};

class BandwidthSampler {
 public:
  // max_ack_height_window: rounds over which the ACK height is the maximum.
  explicit BandwidthSampler(uint64_t max_ack_height_window);

  void OnPacketSent(MonoTime sent_time, PacketNumber packet_number, ByteCount bytes, ByteCount bytes_in_flight,
                    bool is_retransmittable);
  // One ACK frame: its losses and acknowledgements, the sender's best bandwidth and an upper
  // bound on it, and the round count (for the ACK-height window).
  CongestionEventSample OnCongestionEvent(MonoTime ack_time, std::span<const AckedPacketInfo> acked_packets,
                                          std::span<const LostPacketInfo> lost_packets, Bandwidth max_bandwidth,
                                          Bandwidth estimated_bandwidth_upper_bound, uint64_t round_trip_count);
  // The sender is short of data (or window): samples until the last packet sent so far is
  // acknowledged say so.
  void OnAppLimited();
  // Forgets the packets below least_unacked.
  void RemoveObsoletePackets(PacketNumber least_unacked);
  // A packet that will never be acknowledged nor lost (its keys were dropped).
  void OnPacketNeutered(PacketNumber packet_number);

  ByteCount MaxAckHeight() const { return max_ack_height_tracker_.Get(); }
  void ResetMaxAckHeightTracker(ByteCount new_height, uint64_t new_time) {
    max_ack_height_tracker_.Reset(new_height, new_time);
  }
  uint64_t NumAckAggregationEpochs() const { return max_ack_height_tracker_.NumAckAggregationEpochs(); }

  void EnableOverestimateAvoidance();
  bool IsOverestimateAvoidanceEnabled() const { return overestimate_avoidance_; }
  void SetMaxAckHeightTrackerWindowLength(uint64_t length) { max_ack_height_tracker_.SetFilterWindowLength(length); }
  void SetStartNewAggregationEpochAfterFullRound(bool value) {
    max_ack_height_tracker_.SetStartNewAggregationEpochAfterFullRound(value);
  }
  void SetLimitMaxAckHeightTrackerBySendRate(bool value) { limit_max_ack_height_tracker_by_send_rate_ = value; }
  void SetReduceExtraAckedOnBandwidthIncrease(bool value) {
    max_ack_height_tracker_.SetReduceExtraAckedOnBandwidthIncrease(value);
  }
  const MaxAckHeightTracker& Tracker() const { return max_ack_height_tracker_; }

  ByteCount TotalBytesSent() const { return total_bytes_sent_; }
  ByteCount TotalBytesAcked() const { return total_bytes_acked_; }
  ByteCount TotalBytesLost() const { return total_bytes_lost_; }
  ByteCount TotalBytesNeutered() const { return total_bytes_neutered_; }
  bool IsAppLimited() const { return is_app_limited_; }
  PacketNumber EndOfAppLimitedPhase() const { return end_of_app_limited_phase_; }
  const PacketNumberIndexedQueue<ConnectionStateOnSentPacket>& ConnectionStateMap() const {
    return connection_state_map_;
  }
  const deque::Deque<AckPoint>& A0Candidates() const { return a0_candidates_; }

 private:
  BandwidthSample OnPacketAcknowledged(MonoTime ack_time, PacketNumber packet_number);
  // The ACK point to measure the ack rate from, for a packet sent when total_bytes_acked
  // bytes had been acknowledged.
  bool ChooseA0Point(ByteCount total_bytes_acked, AckPoint& a0);
  ByteCount OnAckEventEnd(Bandwidth bandwidth_estimate, bool is_new_max_bandwidth, uint64_t round_trip_count);

  ByteCount total_bytes_sent_ = 0;
  ByteCount total_bytes_acked_ = 0;
  ByteCount total_bytes_lost_ = 0;
  ByteCount total_bytes_neutered_ = 0;
  ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  MonoTime last_acked_packet_sent_time_ = 0;
  MonoTime last_acked_packet_ack_time_ = 0;
  PacketNumber last_sent_packet_ = -1;
  PacketNumber last_acked_packet_ = -1;
  bool is_app_limited_ = false;
  PacketNumber end_of_app_limited_phase_ = -1;
  PacketNumberIndexedQueue<ConnectionStateOnSentPacket> connection_state_map_{256};
  RecentAckPoints recent_ack_points_;
  deque::Deque<AckPoint> a0_candidates_;
  MaxAckHeightTracker max_ack_height_tracker_;
  ByteCount total_bytes_acked_after_last_ack_event_ = 0;
  bool overestimate_avoidance_ = false;
  bool limit_max_ack_height_tracker_by_send_rate_ = false;
};

}  // namespace zelk::quic::congestion
