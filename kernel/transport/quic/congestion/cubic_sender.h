// The loss-based sender: CUBIC (or NewReno's one datagram per window per round trip) after
// slow start, a multiplicative decrease once per window of data on loss (0.7 for both),
// HyStart's delay-based exit from slow start, and pacing at 1.25 x window / smoothed RTT.
// All of its work is done in the per-packet forms of the ACK and loss events.
#pragma once

#include <cstdint>
#include <memory>

#include "kernel/transport/quic/congestion/bandwidth.h"
#include "kernel/transport/quic/congestion/congestion.h"
#include "kernel/transport/quic/congestion/cubic.h"
#include "kernel/transport/quic/congestion/hybrid_slow_start.h"
#include "kernel/transport/quic/congestion/pacer.h"

namespace zelk::quic::congestion {

// The pacer shared by the loss-based sender and the first-generation BBR sender: 2 ms bursts
// at 1.25 x the sender's estimate (bits per second), 1252-byte datagrams until told otherwise.
Pacer NewAdjustedPacer(std::function<Bandwidth()> bandwidth_estimate);

class CubicSender final : public CongestionController {
 public:
  // reno: NewReno increase instead of CUBIC. The window starts at initial_window (bytes);
  // initial_max_window is the slow-start threshold after a connection migration.
  CubicSender(bool reno, ByteCount initial_max_datagram_size, ByteCount initial_window, ByteCount initial_max_window);
  CubicSender(const CubicSender&) = delete;
  CubicSender& operator=(const CubicSender&) = delete;

  void SetRTTStatsProvider(const RTTStatsProvider* rtt_stats) override;
  MonoTime TimeUntilSend(ByteCount bytes_in_flight) override;
  bool HasPacingBudget(MonoTime now) override;
  void OnPacketSent(MonoTime sent_time, ByteCount bytes_in_flight, PacketNumber packet_number, ByteCount bytes,
                    bool is_retransmittable) override;
  bool CanSend(ByteCount bytes_in_flight) override;
  ByteCount GetCongestionWindow() override { return congestion_window_; }
  void MaybeExitSlowStart() override;
  void OnPacketAcked(PacketNumber packet_number, ByteCount acked_bytes, ByteCount prior_in_flight,
                     MonoTime event_time) override;
  void OnCongestionEvent(PacketNumber packet_number, ByteCount lost_bytes, ByteCount prior_in_flight) override;
  void OnCongestionEventEx(ByteCount, MonoTime, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo>) override {}
  void OnRetransmissionTimeout(bool packets_retransmitted) override;
  void OnPacketAbandoned(PacketNumber) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  bool InSlowStart() override { return congestion_window_ < slow_start_threshold_; }
  bool InRecovery() override;

  // The window's rate over the smoothed RTT, in bits per second.
  Bandwidth BandwidthEstimate() const;
  // Back to the state of a new connection (the path changed).
  void OnConnectionMigration();

  ByteCount SlowStartThreshold() const { return slow_start_threshold_; }
  bool IsReno() const { return reno_; }
  const Pacer& GetPacer() const { return pacer_; }
  Cubic& GetCubicForTest() { return cubic_; }

 private:
  void MaybeIncreaseCwnd(ByteCount acked_bytes, ByteCount prior_in_flight, MonoTime event_time);
  bool IsCwndLimited(ByteCount bytes_in_flight);
  ByteCount MaxWindow() const;

  HybridSlowStart hybrid_slow_start_;
  const RTTStatsProvider* rtt_stats_ = nullptr;
  Cubic cubic_;
  bool reno_;
  PacketNumber largest_sent_packet_number_ = -1;
  PacketNumber largest_acked_packet_number_ = -1;
  PacketNumber largest_sent_at_last_cutback_ = -1;
  ByteCount congestion_window_;
  ByteCount slow_start_threshold_;
  uint64_t num_acked_packets_ = 0;
  ByteCount initial_congestion_window_;
  ByteCount initial_max_congestion_window_;
  ByteCount max_datagram_size_;
  Pacer pacer_;  // last: its rate function reads the members above
};

std::unique_ptr<CubicSender> NewCubicSender(bool reno, ByteCount initial_max_datagram_size, ByteCount initial_window,
                                            ByteCount initial_max_window);

// The programming fault of a datagram size that shrinks.
[[noreturn]] void ThrowDecreasedDatagramSize(ByteCount from, ByteCount to);

}  // namespace zelk::quic::congestion
