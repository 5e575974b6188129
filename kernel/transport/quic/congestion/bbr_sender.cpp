/*
 * Turns each batch of acknowledged and lost packets into a pacing rate and a congestion window,
 * built mainly from the best recent bandwidth and the smallest RTT. Sending records a packet with
 * the pacer and the sampler; OnCongestionEventEx then counts rounds, updates recovery, feeds the
 * sampler's result into both filters, moves the mode machine and finally recomputes rate and
 * windows. That order matters, because later steps read the round count, estimates and gains that
 * earlier ones stored. The pacer pulls its rate through a callback, while GetCongestionWindow
 * picks the limit that fits the current mode.
 */
#include "kernel/transport/quic/congestion/bbr_sender.h"

#include <algorithm>

#include "kernel/common/utils/random.h"
#include "kernel/transport/quic/congestion/cubic_sender.h"

namespace zelk::quic::congestion {
namespace {

// Start-up also ends on a round with this many loss events that lost over 2 % of the flight.
constexpr uint64_t kBbrStartupFullLossCount = 8;
constexpr double kBbrStartupLossThreshold = 0.02;
// The minimum window is four datagrams.
constexpr ByteCount kBbrMinCongestionWindowPackets = 4;
// The largest QUIC packet: PROBE_RTT's timer starts once the flight is within one of it.
constexpr ByteCount kBbrMaxOutgoingPacketSize = 1452;
// The pacer never goes below this many bytes per second.
constexpr BytesPerSecond kBbrMinPacingRate = 65536;

}  // namespace

BbrSender::BbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                     ByteCount max_congestion_window, BbrProfile profile)
    : sampler_(kBbrBandwidthWindowSize),
      max_bandwidth_(kBbrBandwidthWindowSize),
      congestion_window_(initial_congestion_window),
      initial_congestion_window_(initial_congestion_window),
      max_congestion_window_(max_congestion_window),
      min_congestion_window_(kBbrMinCongestionWindowPackets * initial_max_datagram_size),
      profile_(ConfigForProfile(profile)),
      pacing_gain_(profile_.high_gain),
      congestion_window_gain_(profile_.high_cwnd_gain),
      recovery_(max_congestion_window),
      cwnd_to_calculate_min_pacing_rate_(initial_congestion_window),
      max_datagram_size_(initial_max_datagram_size),
      pacer_(
          [this] {
            // PacingRate is in bits per second and the pacer wants bytes, so 9,453,568 bit/s
            // becomes 1,181,696 B/s. The callback captures this, which ties the pacer to this
            // object's address.
            const auto rate = static_cast<BytesPerSecond>(static_cast<double>(PacingRate()) * 0.125);
            return std::max(rate, kBbrMinPacingRate);
          },
          PacerOptions{.burst_interval = 4 * kMillisecond, .max_datagram_size = 1280, .initial_budget = 12800}) {
  if (profile_.enable_overestimate_avoidance) sampler_.EnableOverestimateAvoidance();
  sampler_.SetReduceExtraAckedOnBandwidthIncrease(profile_.reduce_extra_acked_on_bandwidth_increase);
}

std::unique_ptr<BbrSender> NewBbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                                        ByteCount max_congestion_window, std::string_view profile) {
  return std::make_unique<BbrSender>(initial_max_datagram_size, initial_congestion_window, max_congestion_window,
                                     ParseBbrProfile(profile));
}

// Falls back from the filtered minimum to the connection's own minimum and then to a constant, so
// the bandwidth-delay product can be computed before the first sample.
Duration BbrSender::GetMinRtt() const {
  if (min_rtt_.MinRtt() != 0) return min_rtt_.MinRtt();
  if (rtt_stats_ != nullptr && rtt_stats_->MinRTT() != 0) return rtt_stats_->MinRTT();
  return kBbrInitialRtt;
}

Bandwidth BbrSender::PacingRate() const {
  if (pacing_rate_ != 0) return pacing_rate_;
  // Before the first estimate: the start-up gain over the initial window per RTT.
  return ScaleBandwidth(BandwidthFromDelta(initial_congestion_window_, GetMinRtt()), profile_.high_gain);
}

// The bandwidth-delay product times the gain: 100 Mbit/s over 50 ms is 625,000 bytes, so a gain of
// 2 gives 1,250,000. With no bandwidth sample the product is 0 and the initial window stands in
// for it.
ByteCount BbrSender::GetTargetCongestionWindow(double gain) const {
  const ByteCount bdp = BytesFromBandwidthAndTime(max_bandwidth_.GetBest(), GetMinRtt());
  ByteCount window = ScaleBytes(bdp, gain);
  if (window == 0) window = ScaleBytes(initial_congestion_window_, gain);
  return std::max(window, min_congestion_window_);
}

MonoTime BbrSender::TimeUntilSend(ByteCount) { return pacer_.TimeUntilSend(); }

// Asks for a whole datagram of budget, so a partly refilled budget does not release a packet.
bool BbrSender::HasPacingBudget(MonoTime now) { return pacer_.Budget(now) >= max_datagram_size_; }

void BbrSender::OnPacketSent(MonoTime sent_time, ByteCount bytes_in_flight, PacketNumber packet_number, ByteCount bytes,
                             bool is_retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  last_sent_packet_ = packet_number;
  bytes_in_flight_ = bytes_in_flight;
  // The flight count excludes this packet, so 0 means the sender was idle. The flag stops the next
  // congestion event from entering PROBE_RTT over a minimum RTT that expired.
  if (bytes_in_flight == 0) exiting_quiescence_ = true;
  sampler_.OnPacketSent(sent_time, packet_number, bytes, bytes_in_flight, is_retransmittable);
}

ByteCount BbrSender::GetCongestionWindow() {
  // PROBE_RTT takes priority over recovery. congestion_window_ itself is left untouched, so the
  // earlier window is available again when the mode ends.
  if (mode_ == BbrMode::kProbeRtt) return min_congestion_window_;
  if (InRecovery()) return std::min(congestion_window_, recovery_.Window());
  return congestion_window_;
}

bool BbrSender::CanSend(ByteCount bytes_in_flight) { return bytes_in_flight < GetCongestionWindow(); }

void BbrSender::OnCongestionEventEx(ByteCount prior_in_flight, MonoTime event_time,
                                    std::span<const AckedPacketInfo> acked_packets,
                                    std::span<const LostPacketInfo> lost_packets) {
  // Both totals must be read before the sampler handles the event; the differences taken
  // afterwards are the bytes it counted for this event alone.
  const ByteCount total_bytes_acked_before = sampler_.TotalBytesAcked();
  const ByteCount total_bytes_lost_before = sampler_.TotalBytesLost();
  // A flight below the model's BDP was not sent at the path's rate: its samples must not
  // lower the estimate.
  if (prior_in_flight < GetTargetCongestionWindow(1.0)) sampler_.OnAppLimited();

  ByteCount acked_bytes = 0;
  for (const auto& packet : acked_packets) acked_bytes += packet.bytes_acked;
  ByteCount lost_bytes = 0;
  for (const auto& packet : lost_packets) lost_bytes += packet.bytes_lost;
  bytes_in_flight_ = prior_in_flight - acked_bytes - lost_bytes;

  bool is_round_start = false;
  bool min_rtt_expired = false;
  const bool has_losses = !lost_packets.empty();
  PacketNumber last_acked = -1;
  if (!acked_packets.empty()) {
    last_acked = acked_packets.back().packet_number;
    // A round ends when a packet sent after the round began is acknowledged. If the mark is 10 and
    // packet 12 is acknowledged while 50 was the last one sent, a new round starts and lasts until
    // something above 50 is acknowledged. The initial -1 makes the first acknowledgement start a
    // round.
    if (current_round_trip_end_ == -1 || last_acked > current_round_trip_end_) {
      ++round_trip_count_;
      current_round_trip_end_ = last_sent_packet_;
      is_round_start = true;
    }
    // Losses during start-up are how start-up finds the limit; recovery begins after it.
    if (is_at_full_bandwidth_ && recovery_.Update(last_acked, has_losses, is_round_start, last_sent_packet_)) {
      // Conservation lasts a whole round: the round restarts here.
      current_round_trip_end_ = last_sent_packet_;
    }
  }

  const CongestionEventSample sample = sampler_.OnCongestionEvent(
      event_time, acked_packets, lost_packets, max_bandwidth_.GetBest(), kInfiniteBandwidth, round_trip_count_);
  if (sample.last_packet_send_state.is_valid) {
    last_sample_is_app_limited_ = sample.last_packet_send_state.is_app_limited;
    if (!last_sample_is_app_limited_) has_no_app_limited_sample_ = true;
  }
  const ByteCount bytes_acked = sampler_.TotalBytesAcked() - total_bytes_acked_before;
  // An application-limited sample may understate the path, so it is accepted only when it beats
  // the current estimate.
  if (bytes_acked > 0 && (!sample.sample_is_app_limited || sample.sample_max_bandwidth > max_bandwidth_.GetBest())) {
    max_bandwidth_.Update(sample.sample_max_bandwidth, round_trip_count_);
  }
  // INT64_MAX marks an event without an RTT sample, which must leave the filter and its expiry
  // alone.
  if (sample.sample_rtt != INT64_MAX) {
    min_rtt_expired = min_rtt_.Update(event_time, sample.sample_rtt);
  }
  const ByteCount bytes_lost = sampler_.TotalBytesLost() - total_bytes_lost_before;
  if (has_losses) {
    ++num_loss_events_in_round_;
    bytes_lost_in_round_ += bytes_lost;
  }

  if (mode_ == BbrMode::kProbeBw) UpdateGainCyclePhase(event_time, prior_in_flight, has_losses);
  if (is_round_start && !is_at_full_bandwidth_) {
    CheckIfFullBandwidthReached(sample.last_packet_send_state);
  }
  // Mode changes come before the rate and window calculations, which read the gains set here;
  // swapping them would apply the old mode's gains for one more event.
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);

  CalculatePacingRate(bytes_lost);
  CalculateCongestionWindow(bytes_acked, sample.extra_acked);
  recovery_.CalculateWindow(bytes_acked, bytes_lost, bytes_in_flight_, min_congestion_window_, max_datagram_size_);

  // Pruning waits until the sampler has used the packets' records. Acknowledging up to packet 100
  // passes 98 as the bound; an event with losses only, the last being 40, passes 41.
  if (last_acked != -1) {
    sampler_.RemoveObsoletePackets(last_acked - 2);
  } else if (!lost_packets.empty()) {
    sampler_.RemoveObsoletePackets(lost_packets.back().packet_number + 1);
  }
  // Cleared last, because the start-up check above judges the round that just ended. Losses
  // reported by the event that opens a round therefore count towards the previous one.
  if (is_round_start) {
    num_loss_events_in_round_ = 0;
    bytes_lost_in_round_ = 0;
  }
}

void BbrSender::UpdateGainCyclePhase(MonoTime now, ByteCount prior_in_flight, bool has_losses) {
  const ByteCount target_at_one = GetTargetCongestionWindow(1.0);
  if (!gain_cycle_.ShouldAdvance(now, GetMinRtt(), pacing_gain_, has_losses, prior_in_flight,
                                 GetTargetCongestionWindow(pacing_gain_), bytes_in_flight_, target_at_one)) {
    return;
  }
  // Advance has already moved the cycle on when the check below returns early; only pacing_gain_
  // is held at its draining value.
  const double next_gain = gain_cycle_.Advance(now);
  // With drain-to-target the draining phase lasts until the flight is down to the BDP.
  if (profile_.drain_to_target && pacing_gain_ < 1.0 && next_gain == 1.0 && bytes_in_flight_ > target_at_one) {
    return;
  }
  pacing_gain_ = next_gain;
}

void BbrSender::CheckIfFullBandwidthReached(const SendTimeState& last_packet_send_state) {
  // An application-limited round proves nothing about the path, so it neither resets nor raises
  // the count of rounds without growth.
  if (last_sample_is_app_limited_) return;
  // With a growth target of 1.25 and 8 Mbit/s at the last growth, 10 Mbit/s resets the count while
  // 9.9 adds a round. The reference moves only on success, so slow growth can add up over several
  // rounds.
  const Bandwidth target = ScaleBandwidth(bandwidth_at_last_round_, kBbrStartupGrowthTarget);
  if (max_bandwidth_.GetBest() >= target) {
    bandwidth_at_last_round_ = max_bandwidth_.GetBest();
    rounds_without_bandwidth_gain_ = 0;
    if (profile_.expire_ack_aggregation_in_startup) {
      sampler_.ResetMaxAckHeightTracker(0, round_trip_count_);
    }
    return;
  }
  ++rounds_without_bandwidth_gain_;
  if (rounds_without_bandwidth_gain_ >= profile_.num_startup_rtts ||
      ShouldExitStartupDueToLoss(last_packet_send_state)) {
    // Nothing clears this flag again, so start-up is not re-entered once it has been set.
    is_at_full_bandwidth_ = true;
  }
}

bool BbrSender::ShouldExitStartupDueToLoss(const SendTimeState& last_packet_send_state) const {
  if (num_loss_events_in_round_ < kBbrStartupFullLossCount || !last_packet_send_state.is_valid) {
    return false;
  }
  const ByteCount inflight_at_send = last_packet_send_state.bytes_in_flight;
  // Measured against the flight when the sampled packet was sent: at 256,000 bytes the limit is
  // 5,120, so eight lost packets of 1,280 bytes (10,240) exceed it, while exactly 5,120 would not.
  return inflight_at_send > 0 && bytes_lost_in_round_ > 0 &&
         bytes_lost_in_round_ >
             static_cast<ByteCount>(static_cast<double>(inflight_at_send) * kBbrStartupLossThreshold);
}

void BbrSender::MaybeExitStartupOrDrain(MonoTime now) {
  if (mode_ == BbrMode::kStartup && is_at_full_bandwidth_) {
    mode_ = BbrMode::kDrain;
    pacing_gain_ = profile_.drain_gain;
    congestion_window_gain_ = profile_.high_cwnd_gain;
  }
  // Deliberately not an else branch: if the flight is already at or below the bandwidth-delay
  // product, one event passes from start-up through drain into PROBE_BW.
  if (mode_ == BbrMode::kDrain && bytes_in_flight_ <= GetTargetCongestionWindow(1.0)) {
    EnterProbeBandwidthMode(now);
  }
}

void BbrSender::EnterStartupMode() {
  mode_ = BbrMode::kStartup;
  pacing_gain_ = profile_.high_gain;
  congestion_window_gain_ = profile_.high_cwnd_gain;
}

void BbrSender::EnterProbeBandwidthMode(MonoTime now) {
  mode_ = BbrMode::kProbeBw;
  congestion_window_gain_ = profile_.congestion_window_gain_constant;
  // A random phase, so that flows sharing a link do not probe in step.
  pacing_gain_ = gain_cycle_.Enter(now, utils::FastRandomBelow(10000));
}

void BbrSender::MaybeEnterOrExitProbeRtt(MonoTime now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != BbrMode::kProbeRtt) {
    mode_ = BbrMode::kProbeRtt;
    pacing_gain_ = 1.0;
    probe_rtt_.Start();
  }
  // Samples taken with the small window say nothing about the bandwidth.
  if (mode_ == BbrMode::kProbeRtt) sampler_.OnAppLimited();
  // With 1,280-byte datagrams the flight threshold passed here is 5,120 + 1,452 = 6,572 bytes.
  if (mode_ == BbrMode::kProbeRtt &&
      probe_rtt_.OnAck(now, is_round_start, bytes_in_flight_, min_congestion_window_ + kBbrMaxOutgoingPacketSize)) {
    // Restamps the minimum RTT as the probe ends, so that its old age does not trigger another
    // probe at once.
    min_rtt_.Refresh(now);
    // A probe can interrupt start-up, so the mode to return to depends on whether full bandwidth
    // was found.
    if (is_at_full_bandwidth_) {
      EnterProbeBandwidthMode(now);
    } else {
      EnterStartupMode();
    }
  }
  // The exemption after idling covers a single congestion event.
  exiting_quiescence_ = false;
}

// Once full bandwidth is reached the rate follows gain times estimate both up and down; before
// that it only rises, apart from the overshoot correction. Without an estimate the current rate
// stays as it is.
void BbrSender::CalculatePacingRate(ByteCount bytes_lost) {
  const Bandwidth best = max_bandwidth_.GetBest();
  if (best == 0) return;
  const Bandwidth target_rate = ScaleBandwidth(best, pacing_gain_);
  if (is_at_full_bandwidth_) {
    pacing_rate_ = target_rate;
    return;
  }
  // Reads the measured RTT directly, not GetMinRtt, whose constant fallback would pass for a
  // measurement when seeding the rate.
  const Duration measured_min_rtt = rtt_stats_ != nullptr ? rtt_stats_->MinRTT() : 0;
  // The first estimate: the initial window over the measured RTT.
  if (pacing_rate_ == 0 && measured_min_rtt != 0) {
    // No gain is applied here: 40,960 bytes over 50 ms seed 6,553,600 bit/s, and the next event
    // can lift that to the target.
    pacing_rate_ = BandwidthFromDelta(initial_congestion_window_, measured_min_rtt);
    return;
  }
  if (profile_.detect_overshooting) {
    // Losses in start-up mean it overshot the bottleneck: stop pacing above the estimate.
    bytes_lost_while_detecting_overshooting_ += bytes_lost;
    // After one sample that was not application-limited, any loss is enough. Otherwise the losses
    // times the multiplier must exceed the initial window: with a multiplier of 1 and a window of
    // 40,960 bytes, more than 40,960 lost bytes.
    if (pacing_rate_ > target_rate && bytes_lost_while_detecting_overshooting_ > 0 &&
        (has_no_app_limited_sample_ ||
         bytes_lost_while_detecting_overshooting_ * profile_.bytes_lost_multiplier_while_detecting_overshooting >
             initial_congestion_window_)) {
      // The cut stops at the initial window per measured RTT if that is higher than the target,
      // and the final max below does not undo it.
      pacing_rate_ = std::max(
          target_rate, measured_min_rtt != 0 ? BandwidthFromDelta(cwnd_to_calculate_min_pacing_rate_, measured_min_rtt)
                                             : Bandwidth{0});
      bytes_lost_while_detecting_overshooting_ = 0;
      // Makes the correction happen once per connection; profile_ is this sender's own copy, so
      // other senders are unaffected.
      profile_.detect_overshooting = false;
    }
  }
  // Start-up never slows down.
  pacing_rate_ = std::max(pacing_rate_, target_rate);
}

void BbrSender::CalculateCongestionWindow(ByteCount bytes_acked, ByteCount excess_acked) {
  if (mode_ == BbrMode::kProbeRtt) return;
  ByteCount target = GetTargetCongestionWindow(congestion_window_gain_);
  if (is_at_full_bandwidth_) {
    // Acknowledgements that arrive in bursts leave gaps in between; the extra window lets sending
    // go on through them.
    target += sampler_.MaxAckHeight();
  } else if (profile_.enable_ack_aggregation_during_startup) {
    // During start-up only this event's excess is added, not the tracked maximum used above.
    target += excess_acked;
  }
  congestion_window_ = BbrGrowCongestionWindow(congestion_window_, target, bytes_acked, is_at_full_bandwidth_,
                                               sampler_.TotalBytesAcked(), initial_congestion_window_,
                                               min_congestion_window_, max_congestion_window_);
}

void BbrSender::SetMaxDatagramSize(ByteCount size) {
  if (size < max_datagram_size_) ThrowDecreasedDatagramSize(max_datagram_size_, size);
  const ByteCount old_size = max_datagram_size_;
  // Both comparisons must run before the limits change below, or a window sitting at the old
  // minimum or initial value would no longer be recognised.
  const bool at_minimum = congestion_window_ == min_congestion_window_;
  const bool at_initial = congestion_window_ == initial_congestion_window_;
  // Multiplies before dividing to keep precision: 40,960 bytes going from 1,280 to 1,400 becomes
  // 44,800.
  auto rescale = [&](ByteCount value) {
    return static_cast<ByteCount>(static_cast<uint64_t>(value) * static_cast<uint64_t>(size) /
                                  static_cast<uint64_t>(old_size));
  };
  initial_congestion_window_ = rescale(initial_congestion_window_);
  max_congestion_window_ = rescale(max_congestion_window_);
  cwnd_to_calculate_min_pacing_rate_ = rescale(cwnd_to_calculate_min_pacing_rate_);
  min_congestion_window_ = kBbrMinCongestionWindowPackets * size;
  max_datagram_size_ = size;
  if (at_minimum) {
    congestion_window_ = min_congestion_window_;
  } else if (at_initial) {
    congestion_window_ = initial_congestion_window_;
  } else {
    // A window that has moved away from both marks keeps its byte size and is only fitted to the
    // new limits.
    congestion_window_ = std::clamp(congestion_window_, min_congestion_window_, max_congestion_window_);
  }
  recovery_.ClampWindow(min_congestion_window_, max_congestion_window_);
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace zelk::quic::congestion
