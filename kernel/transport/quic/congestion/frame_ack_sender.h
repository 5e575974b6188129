// The base of the senders that do all of their work in the whole-frame form of the ACK event
// (BBR, Brutal): the per-packet hooks that the loss-based senders need are empty, and the RTT
// statistics the connection gives are kept for the sender to read.
#pragma once

#include "kernel/transport/quic/congestion/congestion.h"

namespace zelk::quic::congestion {

class FrameAckSender : public CongestionController {
 public:
  FrameAckSender(const FrameAckSender&) = delete;
  FrameAckSender& operator=(const FrameAckSender&) = delete;

  void SetRTTStatsProvider(const RTTStatsProvider* rtt_stats) final { rtt_stats_ = rtt_stats; }
  void MaybeExitSlowStart() final {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, MonoTime) final {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) final {}
  void OnRetransmissionTimeout(bool) final {}
  void OnPacketAbandoned(PacketNumber) override {}

 protected:
  FrameAckSender() = default;

  const RTTStatsProvider* rtt_stats_ = nullptr;
};

}  // namespace zelk::quic::congestion
