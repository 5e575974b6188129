// The BBR sender with profiles: a model-based sender (BBR version 1) that estimates the
// path's bottleneck bandwidth (the windowed maximum of delivery-rate samples over 10 round
// trips) and its minimum RTT (kept for 10 s), paces at gain x bandwidth and keeps about
// gain x bandwidth x min RTT in flight, plus the ACK aggregation it measured.
//
// Modes: STARTUP (gain 2.885 until the bandwidth stops growing by 25 % for three rounds),
// DRAIN (until the queue it built is gone), PROBE_BW (an eight-phase pacing-gain cycle that
// probes for more bandwidth and drains again), PROBE_RTT (a minimum window for 200 ms and a
// round when the minimum RTT is 10 s old). Losses after start-up enter packet-conservation
// recovery. Random loss alone does not lower the bandwidth estimate, which is why BBR keeps a
// lossy path full where loss-based senders back off. All of its work is done in the
// whole-frame form of the ACK event.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "kernel/transport/quic/congestion/bandwidth.h"
#include "kernel/transport/quic/congestion/bandwidth_sampler.h"
#include "kernel/transport/quic/congestion/bbr_common.h"
#include "kernel/transport/quic/congestion/bbr_profile.h"
#include "kernel/transport/quic/congestion/congestion.h"
#include "kernel/transport/quic/congestion/frame_ack_sender.h"
#include "kernel/transport/quic/congestion/pacer.h"
#include "kernel/transport/quic/congestion/windowed_filter.h"

namespace zelk::quic::congestion {

class BbrSender final : public FrameAckSender {
 public:
  BbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window, ByteCount max_congestion_window,
            BbrProfile profile);

  MonoTime TimeUntilSend(ByteCount bytes_in_flight) override;
  bool HasPacingBudget(MonoTime now) override;
  void OnPacketSent(MonoTime sent_time, ByteCount bytes_in_flight, PacketNumber packet_number, ByteCount bytes,
                    bool is_retransmittable) override;
  bool CanSend(ByteCount bytes_in_flight) override;
  ByteCount GetCongestionWindow() override;
  void OnCongestionEventEx(ByteCount prior_in_flight, MonoTime event_time,
                           std::span<const AckedPacketInfo> acked_packets,
                           std::span<const LostPacketInfo> lost_packets) override;
  void SetMaxDatagramSize(ByteCount size) override;
  bool InSlowStart() override { return mode_ == BbrMode::kStartup; }
  bool InRecovery() override { return recovery_.InRecovery(); }

  // The pacing rate in bits per second (before the pacer's floor).
  Bandwidth PacingRate() const;
  Bandwidth BestBandwidth() const { return max_bandwidth_.GetBest(); }
  BbrMode Mode() const { return mode_; }
  BbrRecoveryState RecoveryState() const { return recovery_.State(); }
  bool IsAtFullBandwidth() const { return is_at_full_bandwidth_; }
  double PacingGain() const { return pacing_gain_; }
  double CongestionWindowGain() const { return congestion_window_gain_; }
  Duration MinRtt() const { return min_rtt_.MinRtt(); }
  ByteCount MinCongestionWindow() const { return min_congestion_window_; }
  ByteCount MaxCongestionWindow() const { return max_congestion_window_; }
  ByteCount RecoveryWindow() const { return recovery_.Window(); }
  uint64_t RoundTripCount() const { return round_trip_count_; }
  const BbrProfileConfig& Profile() const { return profile_; }
  const BandwidthSampler& Sampler() const { return sampler_; }
  const Pacer& GetPacer() const { return pacer_; }

 private:
  Duration GetMinRtt() const;
  ByteCount GetTargetCongestionWindow(double gain) const;
  void UpdateGainCyclePhase(MonoTime now, ByteCount prior_in_flight, bool has_losses);
  void CheckIfFullBandwidthReached(const SendTimeState& last_packet_send_state);
  bool ShouldExitStartupDueToLoss(const SendTimeState& last_packet_send_state) const;
  void MaybeExitStartupOrDrain(MonoTime now);
  void MaybeEnterOrExitProbeRtt(MonoTime now, bool is_round_start, bool min_rtt_expired);
  void EnterStartupMode();
  void EnterProbeBandwidthMode(MonoTime now);
  void CalculatePacingRate(ByteCount bytes_lost);
  void CalculateCongestionWindow(ByteCount bytes_acked, ByteCount excess_acked);

  BbrMode mode_ = BbrMode::kStartup;
  BandwidthSampler sampler_;
  uint64_t round_trip_count_ = 0;
  PacketNumber last_sent_packet_ = -1;
  PacketNumber current_round_trip_end_ = -1;
  uint64_t num_loss_events_in_round_ = 0;
  ByteCount bytes_lost_in_round_ = 0;
  WindowedFilter<Bandwidth> max_bandwidth_;
  BbrMinRttFilter min_rtt_;
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
  ByteCount max_congestion_window_;
  ByteCount min_congestion_window_;
  BbrProfileConfig profile_;
  Bandwidth pacing_rate_ = 0;
  double pacing_gain_;
  double congestion_window_gain_;
  BbrGainCycle gain_cycle_;
  bool is_at_full_bandwidth_ = false;
  uint64_t rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  BbrProbeRtt probe_rtt_;
  bool last_sample_is_app_limited_ = false;
  bool has_no_app_limited_sample_ = false;
  BbrRecovery recovery_;
  ByteCount bytes_lost_while_detecting_overshooting_ = 0;
  ByteCount cwnd_to_calculate_min_pacing_rate_;
  ByteCount max_datagram_size_;
  ByteCount bytes_in_flight_ = 0;
  Pacer pacer_;  // last: its rate function reads the members above
};

// name: the profile text ("standard", "conservative", "aggressive"; others are standard).
std::unique_ptr<BbrSender> NewBbrSender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                                        ByteCount max_congestion_window, std::string_view profile);

}  // namespace zelk::quic::congestion
