// Brutal: a fixed-rate sender. It sends at the configured rate whatever the path says and
// answers loss only by sending more: the pacing rate is rate / ack rate and the window
// 2 x rate x RTT / ack rate, where the ack rate is the share of packets acknowledged over
// the last five seconds (never below 0.8, and 1.0 until 50 packets were counted).
//
// Two flavours: the standard one (the negotiated Brutal of QUIC proxies) and the one that
// the Hysteria v1 client builds from the server's receive rate; Hysteria v1 uses smaller
// initial datagrams, a 1.5 x window over the larger of the latest and the smoothed RTT, and
// 2 ms pacing bursts.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "kernel/transport/quic/congestion/congestion.h"
#include "kernel/transport/quic/congestion/frame_ack_sender.h"
#include "kernel/transport/quic/congestion/pacer.h"

namespace zelk::quic::congestion {

enum class BrutalFlavor { kStandard, kHysteriaV1 };

class BrutalSender final : public FrameAckSender {
 public:
  // bps: the sending rate in bytes per second; values below 1 are taken as 1.
  explicit BrutalSender(int64_t bps, BrutalFlavor flavor = BrutalFlavor::kStandard);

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
  bool InSlowStart() override { return false; }
  bool InRecovery() override { return false; }

  // The estimated share of packets that arrive, in [0.8, 1].
  double AckRate() const { return ack_rate_; }
  // The current pacing rate: bps / AckRate, in bytes per second.
  BytesPerSecond PacingRate() const;
  const Pacer& GetPacer() const { return pacer_; }

 private:
  // Packets acknowledged and lost during one second of the monotonic clock.
  struct PacketInfoSlot {
    int64_t timestamp = 0;  // whole seconds
    uint64_t ack_count = 0;
    uint64_t loss_count = 0;
  };
  static constexpr int kSlotCount = 5;

  int64_t bps_;
  BrutalFlavor flavor_;
  ByteCount max_datagram_size_;
  std::array<PacketInfoSlot, kSlotCount> packet_info_slots_{};
  double ack_rate_ = 1.0;
  Pacer pacer_;  // last: its rate function reads the members above
};

// The standard flavour, bps in bytes per second.
std::unique_ptr<BrutalSender> NewBrutalSender(int64_t bps);

}  // namespace zelk::quic::congestion
