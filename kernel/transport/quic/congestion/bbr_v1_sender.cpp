/*
 * Runs the BBR state machine on ACK and loss events and derives the congestion window from it.
 * Each event feeds the sampler first, then the round, recovery and aggregation state, then the
 * mode changes, and last the two windows, which depend on the gains chosen just before. The pacer
 * asks BandwidthEstimate for its rate, so pacing follows the current window, while pacing_gain_
 * only steers the gain cycle. The flight used by the mode checks is the value last given to
 * CanSend, TimeUntilSend or OnPacketSent.
 */
#include "kernel/transport/quic/congestion/bbr_v1_sender.h"

#include <algorithm>

#include "kernel/common/utils/random.h"
#include "kernel/transport/quic/congestion/cubic_sender.h"

namespace zelk::quic::congestion {
namespace {

// Start-up's pacing and window gain, a little below 2 / ln 2.
constexpr double kBbrV1HighGain = 2.77;
// About 0.36, the inverse of the start-up gain.
constexpr double kBbrV1DrainGain = 1 / kBbrV1HighGain;
constexpr double kBbrV1CongestionWindowGain = 2.0;
constexpr uint64_t kBbrV1NumStartupRtts = 3;

}  // namespace

// The pacer's callback captures this, so the sender must stay at one address for as long as the
// pacer can call it.
BbrV1Sender::BbrV1Sender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                         ByteCount initial_recovery_window)
    : congestion_window_(initial_congestion_window),
      initial_congestion_window_(initial_congestion_window),
      pacing_gain_(kBbrV1HighGain),
      congestion_window_gain_(kBbrV1HighGain),
      recovery_(initial_recovery_window),
      max_datagram_size_(initial_max_datagram_size),
      pacer_(NewAdjustedPacer([this] { return BandwidthEstimate(); })) {}

std::unique_ptr<BbrV1Sender> NewBbrV1Sender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                                            ByteCount initial_recovery_window) {
  return std::make_unique<BbrV1Sender>(initial_max_datagram_size, initial_congestion_window, initial_recovery_window);
}

// Goes through GetCongestionWindow, so recovery and PROBE_RTT lower the estimate, and with it the
// pacing rate, as soon as they shrink the window. For example, 40,960 bytes over 100 ms give
// 409,600 bytes per second, or 3,276,800 bits per second.
Bandwidth BbrV1Sender::BandwidthEstimate() {
  if (rtt_stats_ == nullptr || rtt_stats_->SmoothedRTT() <= 0) return kInfiniteBandwidth;
  return BandwidthFromDelta(GetCongestionWindow(), rtt_stats_->SmoothedRTT());
}

// Scales estimate x min RTT by the gain and never returns less than the minimum window. With a
// 40,960-byte window, a smoothed RTT of 150 ms, a min RTT of 100 ms and gain 2 the result is about
// 54,613 bytes. Before the first smoothed RTT the estimate is infinite and can't be multiplied, so
// the minimum window stands in.
ByteCount BbrV1Sender::GetTargetCongestionWindow(double gain) {
  const Bandwidth estimate = BandwidthEstimate();
  if (estimate == kInfiniteBandwidth) return MinCongestionWindow();
  const Duration min_rtt = min_rtt_.MinRtt() != 0 ? min_rtt_.MinRtt() : kBbrInitialRtt;
  const ByteCount bdp = BytesFromBandwidthAndTime(estimate, min_rtt);
  ByteCount window = ScaleBytes(bdp, gain);
  if (window == 0) {
    window = ScaleBytes(initial_congestion_window_, gain);
  }
  return std::max(window, MinCongestionWindow());
}

// PROBE_RTT and recovery only mask congestion_window_ here and don't overwrite it, so the larger
// window is available again when they end.
ByteCount BbrV1Sender::GetCongestionWindow() {
  if (mode_ == BbrMode::kProbeRtt) return MinCongestionWindow();
  if (InRecovery()) return std::min(congestion_window_, recovery_.Window());
  return congestion_window_;
}

bool BbrV1Sender::CanSend(ByteCount bytes_in_flight) {
  // Kept because OnCongestionEventEx is given only the flight before the event, while the drain
  // and PROBE_RTT checks compare this one.
  bytes_in_flight_ = bytes_in_flight;
  return bytes_in_flight < GetCongestionWindow();
}

MonoTime BbrV1Sender::TimeUntilSend(ByteCount bytes_in_flight) {
  bytes_in_flight_ = bytes_in_flight;
  return pacer_.TimeUntilSend();
}

bool BbrV1Sender::HasPacingBudget(MonoTime now) { return pacer_.Budget(now) >= max_datagram_size_; }

void BbrV1Sender::OnPacketSent(MonoTime sent_time, ByteCount bytes_in_flight, PacketNumber packet_number,
                               ByteCount bytes, bool is_retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  last_send_packet_ = packet_number;
  bytes_in_flight_ = bytes_in_flight;
  // Sending restarts from an empty flight after an app-limited phase. The flag keeps the next
  // congestion event from entering PROBE_RTT merely because the min RTT aged during the pause.
  if (bytes_in_flight == 0 && sampler_.IsAppLimited()) exiting_quiescence_ = true;
  if (aggregation_epoch_start_time_ == 0) aggregation_epoch_start_time_ = sent_time;
  sampler_.OnPacketSent(sent_time, packet_number, bytes, bytes_in_flight, is_retransmittable);
}

void BbrV1Sender::OnCongestionEventEx(ByteCount prior_in_flight, MonoTime event_time,
                                      std::span<const AckedPacketInfo> acked_packets,
                                      std::span<const LostPacketInfo> lost_packets) {
  // Taken before the sampler sees the event, so the differences below count only packets it still
  // had a record of, at their recorded sizes.
  const ByteCount total_bytes_acked_before = sampler_.TotalBytesAcked();
  const ByteCount total_bytes_lost_before = sampler_.TotalBytesLost();
  for (const auto& packet : lost_packets) sampler_.OnCongestionEvent(packet.packet_number);
  const bool has_losses = !lost_packets.empty();

  bool is_round_start = false;
  bool min_rtt_expired = false;
  if (!acked_packets.empty()) {
    const PacketNumber last_acked = acked_packets.back().packet_number;
    // A round ends when an ACK passes the last packet sent at its start. If that was packet 9, the
    // ACK of 10 opens the next round, which lasts until something newer than the present
    // last_send_packet_ is acknowledged.
    if (current_round_trip_end_ == 0 || current_round_trip_end_ < last_acked) {
      ++round_trip_count_;
      current_round_trip_end_ = last_send_packet_;
      is_round_start = true;
    }
    min_rtt_expired = UpdateBandwidthAndMinRtt(event_time, acked_packets);
    // Unlike the sender with profiles, recovery also follows the losses of start-up.
    if (recovery_.Update(last_acked, has_losses, is_round_start, last_send_packet_)) {
      current_round_trip_end_ = last_send_packet_;
    }
    UpdateAckAggregationBytes(event_time, sampler_.TotalBytesAcked() - total_bytes_acked_before);
  }

  // The phases run after the samples and the round count are up to date. Events with losses only
  // get here too, but with is_round_start and min_rtt_expired still false.
  if (mode_ == BbrMode::kProbeBw) UpdateGainCyclePhase(event_time, prior_in_flight, has_losses);
  if (is_round_start && !is_at_full_bandwidth_) CheckIfFullBandwidthReached();
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);

  const ByteCount bytes_acked = sampler_.TotalBytesAcked() - total_bytes_acked_before;
  const ByteCount bytes_lost = sampler_.TotalBytesLost() - total_bytes_lost_before;
  CalculateCongestionWindow(bytes_acked);
  recovery_.CalculateWindow(bytes_acked, bytes_lost, bytes_in_flight_, MinCongestionWindow(), max_datagram_size_);
}

// Feeds each ACK to the sampler and returns what the min RTT filter reports for the smallest RTT
// of the batch, or false when no packet gave an RTT.
bool BbrV1Sender::UpdateBandwidthAndMinRtt(MonoTime now, std::span<const AckedPacketInfo> acked_packets) {
  Duration sample_min_rtt = INT64_MAX;
  for (const auto& packet : acked_packets) {
    const BandwidthSampleV1 sample = sampler_.OnPacketAcked(now, packet.packet_number);
    last_sample_is_app_limited_ = sample.state_at_send.is_app_limited;
    if (!sample.state_at_send.is_app_limited) has_no_app_limited_sample_ = true;
    if (sample.rtt > 0) sample_min_rtt = std::min(sample_min_rtt, sample.rtt);
    // An app-limited sample may understate the path, so it counts only when it exceeds the current
    // estimate.
    if (!sample.state_at_send.is_app_limited || sample.bandwidth > BandwidthEstimate()) {
      max_bandwidth_.Update(sample.bandwidth, round_trip_count_);
    }
  }
  if (sample_min_rtt == INT64_MAX) return false;
  return min_rtt_.Update(now, sample_min_rtt);
}

// Measures how far ACKs run ahead of the maximum bandwidth. With 12,000 bytes in the epoch, 10,000
// expected and 3,000 newly acknowledged, the epoch grows to 15,000 and an excess of 5,000 is
// recorded. The comparison uses the epoch before the new bytes are added.
void BbrV1Sender::UpdateAckAggregationBytes(MonoTime now, ByteCount newly_acked_bytes) {
  const ByteCount expected = BytesFromBandwidthAndTime(max_bandwidth_.GetBest(), now - aggregation_epoch_start_time_);
  if (aggregation_epoch_bytes_ <= expected) {
    // The ACKs caught up with the bandwidth: a new aggregation epoch starts here.
    aggregation_epoch_bytes_ = newly_acked_bytes;
    aggregation_epoch_start_time_ = now;
    return;
  }
  aggregation_epoch_bytes_ += newly_acked_bytes;
  max_ack_height_.Update(aggregation_epoch_bytes_ - expected, round_trip_count_);
}

void BbrV1Sender::UpdateGainCyclePhase(MonoTime now, ByteCount prior_in_flight, bool has_losses) {
  const Duration min_rtt = min_rtt_.MinRtt() != 0 ? min_rtt_.MinRtt() : kBbrInitialRtt;
  if (gain_cycle_.ShouldAdvance(now, min_rtt, pacing_gain_, has_losses, prior_in_flight,
                                GetTargetCongestionWindow(pacing_gain_), bytes_in_flight_,
                                GetTargetCongestionWindow(1.0))) {
    pacing_gain_ = gain_cycle_.Advance(now);
  }
}

// Called once per round until full bandwidth is found. Each growth to the target stores a new
// baseline and clears the count; the third round in a row without it sets is_at_full_bandwidth_,
// which is not cleared afterwards. App-limited rounds neither add to the count nor reset it.
void BbrV1Sender::CheckIfFullBandwidthReached() {
  if (last_sample_is_app_limited_) return;
  const Bandwidth estimate = BandwidthEstimate();
  const Bandwidth target = ScaleBandwidth(bandwidth_at_last_round_, kBbrStartupGrowthTarget);
  if (estimate >= target) {
    bandwidth_at_last_round_ = estimate;
    rounds_without_bandwidth_gain_ = 0;
    return;
  }
  if (++rounds_without_bandwidth_gain_ >= kBbrV1NumStartupRtts) is_at_full_bandwidth_ = true;
}

void BbrV1Sender::MaybeExitStartupOrDrain(MonoTime now) {
  if (mode_ == BbrMode::kStartup && is_at_full_bandwidth_) {
    mode_ = BbrMode::kDrain;
    pacing_gain_ = kBbrV1DrainGain;
    congestion_window_gain_ = kBbrV1HighGain;
  }
  // Not an else branch: when the flight is already at or below the one-gain target, start-up
  // passes through DRAIN to PROBE_BW within one event.
  if (mode_ == BbrMode::kDrain && bytes_in_flight_ <= GetTargetCongestionWindow(1.0)) {
    EnterProbeBandwidthMode(now);
  }
}

void BbrV1Sender::EnterProbeBandwidthMode(MonoTime now) {
  mode_ = BbrMode::kProbeBw;
  congestion_window_gain_ = kBbrV1CongestionWindowGain;
  pacing_gain_ = gain_cycle_.Enter(now, utils::FastRandom() >> 1);
}

// Enters PROBE_RTT when the min RTT has expired, and leaves it when probe_rtt_ reports the end,
// for PROBE_BW if full bandwidth was found and for start-up otherwise. The flight limit given to
// probe_rtt_ is five datagrams, one above the minimum window.
void BbrV1Sender::MaybeEnterOrExitProbeRtt(MonoTime now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != BbrMode::kProbeRtt) {
    mode_ = BbrMode::kProbeRtt;
    pacing_gain_ = 1.0;
    probe_rtt_.Start();
  }
  // Samples taken with the small window say nothing about the bandwidth.
  if (mode_ == BbrMode::kProbeRtt) sampler_.OnAppLimited();
  if (mode_ == BbrMode::kProbeRtt &&
      probe_rtt_.OnAck(now, is_round_start, bytes_in_flight_, MinCongestionWindow() + max_datagram_size_)) {
    min_rtt_.Refresh(now);
    if (is_at_full_bandwidth_) {
      EnterProbeBandwidthMode(now);
    } else {
      mode_ = BbrMode::kStartup;
      pacing_gain_ = kBbrV1HighGain;
      congestion_window_gain_ = kBbrV1HighGain;
    }
  }
  // Cleared on every event, so a restart from idle holds PROBE_RTT off for one event only.
  exiting_quiescence_ = false;
}

// Leaves the stored window alone during PROBE_RTT. The aggregation excess widens the target only
// once full bandwidth is reached.
void BbrV1Sender::CalculateCongestionWindow(ByteCount bytes_acked) {
  if (mode_ == BbrMode::kProbeRtt) return;
  ByteCount target = GetTargetCongestionWindow(congestion_window_gain_);
  if (is_at_full_bandwidth_) target += max_ack_height_.GetBest();
  congestion_window_ = BbrGrowCongestionWindow(congestion_window_, target, bytes_acked, is_at_full_bandwidth_,
                                               sampler_.TotalBytesAcked(), initial_congestion_window_,
                                               MinCongestionWindow(), MaxCongestionWindow());
}

// A smaller size is rejected before anything changes. The minimum is tested with the old size,
// because a window resting there must move with it: 4 x 1280 = 5120 becomes 4 x 1400 = 5600. Other
// windows keep their bytes.
void BbrV1Sender::SetMaxDatagramSize(ByteCount size) {
  if (size < max_datagram_size_) ThrowDecreasedDatagramSize(max_datagram_size_, size);
  const bool at_minimum = congestion_window_ == MinCongestionWindow();
  max_datagram_size_ = size;
  if (at_minimum) congestion_window_ = MinCongestionWindow();
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace zelk::quic::congestion
