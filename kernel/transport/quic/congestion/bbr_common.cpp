/*
 * Advances the BBR state shared by the senders from ACK events, using zero as the "not set yet"
 * mark for the minimum RTT, the PROBE_RTT exit time and the recovery window. In recovery, Update
 * has to run before CalculateWindow on the same event, because entering recovery zeroes the window
 * that CalculateWindow then seeds.
 */
#include "kernel/transport/quic/congestion/bbr_common.h"

#include <algorithm>

namespace zelk::quic::congestion {

bool BbrMinRttFilter::Update(MonoTime now, Duration sample) {
  const bool expired = min_rtt_ != 0 && now > timestamp_ + kBbrMinRttExpiry;
  // An expired minimum gives way even to a larger sample: 40 ms taken at 0 s is replaced by 55 ms
  // at 11 s. An equal sample does not renew the timestamp.
  if (expired || sample < min_rtt_ || min_rtt_ == 0) {
    min_rtt_ = sample;
    timestamp_ = now;
  }
  return expired;
}

bool BbrProbeRtt::OnAck(MonoTime now, bool is_round_start, ByteCount bytes_in_flight, ByteCount flight_threshold) {
  if (exit_at_ == 0) {
    if (bytes_in_flight < flight_threshold) {
      exit_at_ = now + kBbrProbeRttTime;
      round_passed_ = false;
    }
    return false;
  }
  // Only round starts after the ACK that set the timer count.
  if (is_round_start) round_passed_ = true;
  return now >= exit_at_ && round_passed_;
}

double BbrGainCycle::Enter(MonoTime now, uint64_t random) {
  // The draw is 0 to 6; shifting 1..6 to 2..7 skips index 1, the 0.75 gain.
  offset_ = random % (kBbrGainCycleLength - 1);
  if (offset_ != 0) ++offset_;
  last_cycle_start_ = now;
  return kBbrPacingGain[offset_];
}

bool BbrGainCycle::ShouldAdvance(MonoTime now, Duration min_rtt, double pacing_gain, bool has_losses,
                                 ByteCount prior_in_flight, ByteCount target_at_gain, ByteCount bytes_in_flight,
                                 ByteCount target_at_one) const {
  bool should_advance = now - last_cycle_start_ > min_rtt;
  // A probe outlasts the min RTT until the flight reaches its target, unless losses show up first.
  if (pacing_gain > 1.0 && !has_losses && prior_in_flight < target_at_gain) {
    should_advance = false;
  }
  if (pacing_gain < 1.0 && bytes_in_flight <= target_at_one) should_advance = true;
  return should_advance;
}

double BbrGainCycle::Advance(MonoTime now) {
  offset_ = (offset_ + 1) % kBbrGainCycleLength;
  last_cycle_start_ = now;
  return kBbrPacingGain[offset_];
}

bool BbrRecovery::Update(PacketNumber last_acked, bool has_losses, bool is_round_start, PacketNumber last_sent) {
  // Every further loss pushes the end out: with 50 sent last, acknowledging 51 ends recovery, 50
  // does not.
  if (has_losses) end_recovery_at_ = last_sent;
  switch (state_) {
    case BbrRecoveryState::kNotInRecovery:
      if (!has_losses) return false;
      state_ = BbrRecoveryState::kConservation;
      window_ = 0;  // set from the flight by CalculateWindow on this event
      return true;
    case BbrRecoveryState::kConservation:
      if (is_round_start) state_ = BbrRecoveryState::kGrowth;
      // Falling through lets a loss-free ACK end recovery straight from conservation.
      [[fallthrough]];
    case BbrRecoveryState::kGrowth:
      if (!has_losses && last_acked > end_recovery_at_) {
        state_ = BbrRecoveryState::kNotInRecovery;
      }
      break;
  }
  return false;
}

void BbrRecovery::CalculateWindow(ByteCount bytes_acked, ByteCount bytes_lost, ByteCount bytes_in_flight,
                                  ByteCount min_window, ByteCount max_datagram_size) {
  if (!InRecovery()) return;
  if (window_ == 0) {
    window_ = std::max(bytes_in_flight + bytes_acked, min_window);
    return;
  }
  // With window 10,000, 2000 lost, 3000 acknowledged and 6000 in flight, conservation gives 8000,
  // raised to 9000 by the flight; growth gives 11,000.
  window_ = window_ >= bytes_lost ? window_ - bytes_lost : max_datagram_size;
  if (state_ == BbrRecoveryState::kGrowth) window_ += bytes_acked;
  window_ = std::max(window_, bytes_in_flight + bytes_acked);
  window_ = std::max(window_, min_window);
}

void BbrRecovery::ClampWindow(ByteCount min_window, ByteCount max_window) {
  window_ = std::clamp(window_, min_window, max_window);
}

ByteCount BbrGrowCongestionWindow(ByteCount window, ByteCount target, ByteCount bytes_acked, bool is_at_full_bandwidth,
                                  ByteCount total_bytes_acked, ByteCount initial_window, ByteCount min_window,
                                  ByteCount max_window) {
  if (is_at_full_bandwidth) {
    // Here the window can drop to the target at once; before full bandwidth only the final clamp
    // can lower it.
    window = std::min(target, window + bytes_acked);
  } else if (window < target || total_bytes_acked < initial_window) {
    window += bytes_acked;
  }
  return std::clamp(window, min_window, max_window);
}

}  // namespace zelk::quic::congestion
