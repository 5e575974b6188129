// The first-generation BBR sender: the BBR version 1 machine of bbr_common.h driven by a
// simpler model than the sender with profiles. Its bandwidth estimate is its own window over
// the smoothed RTT (the delivery-rate maximum only measures ACK aggregation and PROBE_BW's
// gate), it paces at 1.25 x that estimate with the loss-based sender's pacer, and it tracks
// ACK aggregation itself. Built for the name "bbr_prime_v1".
#pragma once

#include <cstdint>
#include <memory>

#include "kernel/transport/quic/congestion/bandwidth.h"
#include "kernel/transport/quic/congestion/bbr_common.h"
#include "kernel/transport/quic/congestion/bbr_v1_sampler.h"
#include "kernel/transport/quic/congestion/congestion.h"
#include "kernel/transport/quic/congestion/frame_ack_sender.h"
#include "kernel/transport/quic/congestion/pacer.h"
#include "kernel/transport/quic/congestion/windowed_filter.h"

namespace zelk::quic::congestion {

class BbrV1Sender final : public FrameAckSender {
 public:
  // initial_recovery_window: the recovery window until the first recovery sets its own.
  BbrV1Sender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
              ByteCount initial_recovery_window);

  MonoTime TimeUntilSend(ByteCount bytes_in_flight) override;
  bool HasPacingBudget(MonoTime now) override;
  void OnPacketSent(MonoTime sent_time, ByteCount bytes_in_flight, PacketNumber packet_number, ByteCount bytes,
                    bool is_retransmittable) override;
  bool CanSend(ByteCount bytes_in_flight) override;
  ByteCount GetCongestionWindow() override;
  void OnCongestionEventEx(ByteCount prior_in_flight, MonoTime event_time,
                           std::span<const AckedPacketInfo> acked_packets,
                           std::span<const LostPacketInfo> lost_packets) override;
  void OnPacketAbandoned(PacketNumber packet_number) override { sampler_.OnPacketAbandoned(packet_number); }
  void SetMaxDatagramSize(ByteCount size) override;
  bool InSlowStart() override { return mode_ == BbrMode::kStartup; }
  bool InRecovery() override { return recovery_.InRecovery(); }

  // The window over the smoothed RTT in bits per second; infinite before an RTT sample.
  Bandwidth BandwidthEstimate();
  ByteCount GetBytesInFlight() const { return bytes_in_flight_; }
  BbrMode Mode() const { return mode_; }
  bool IsAtFullBandwidth() const { return is_at_full_bandwidth_; }
  double PacingGain() const { return pacing_gain_; }
  double CongestionWindowGain() const { return congestion_window_gain_; }
  Duration MinRtt() const { return min_rtt_.MinRtt(); }
  ByteCount MinCongestionWindow() const { return kMinWindowPackets * max_datagram_size_; }
  ByteCount MaxCongestionWindow() const { return kMaxWindowPackets * max_datagram_size_; }
  ByteCount RecoveryWindow() const { return recovery_.Window(); }
  ByteCount MaxAckHeight() const { return max_ack_height_.GetBest(); }
  Bandwidth MaxBandwidth() const { return max_bandwidth_.GetBest(); }
  uint64_t RoundTripCount() const { return round_trip_count_; }
  const Pacer& GetPacer() const { return pacer_; }
  const BandwidthSamplerV1& Sampler() const { return sampler_; }
  ByteCount GetTargetCongestionWindow(double gain);

 private:
  // The window's bounds, in datagrams of the current size.
  static constexpr ByteCount kMinWindowPackets = 4;
  static constexpr ByteCount kMaxWindowPackets = 10000;

  bool UpdateBandwidthAndMinRtt(MonoTime now, std::span<const AckedPacketInfo> acked_packets);
  void UpdateAckAggregationBytes(MonoTime now, ByteCount newly_acked_bytes);
  void UpdateGainCyclePhase(MonoTime now, ByteCount prior_in_flight, bool has_losses);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain(MonoTime now);
  void MaybeEnterOrExitProbeRtt(MonoTime now, bool is_round_start, bool min_rtt_expired);
  void EnterProbeBandwidthMode(MonoTime now);
  void CalculateCongestionWindow(ByteCount bytes_acked);

  BbrMode mode_ = BbrMode::kStartup;
  ByteCount bytes_in_flight_ = 0;
  BandwidthSamplerV1 sampler_;
  uint64_t round_trip_count_ = 0;
  PacketNumber last_send_packet_ = 0;
  PacketNumber current_round_trip_end_ = 0;  // 0: none
  WindowedFilter<Bandwidth> max_bandwidth_{kBbrBandwidthWindowSize, true};
  WindowedFilter<ByteCount> max_ack_height_{kBbrBandwidthWindowSize, true};
  MonoTime aggregation_epoch_start_time_ = 0;
  ByteCount aggregation_epoch_bytes_ = 0;
  BbrMinRttFilter min_rtt_;
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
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
  ByteCount max_datagram_size_;
  Pacer pacer_;  // last: its rate function reads the members above
};

std::unique_ptr<BbrV1Sender> NewBbrV1Sender(ByteCount initial_max_datagram_size, ByteCount initial_congestion_window,
                                            ByteCount initial_recovery_window);

}  // namespace zelk::quic::congestion
