// HyStart's delay-increase test for leaving slow start early: over the first eight RTT
// samples of each round the smallest RTT is kept; when it exceeds the path's minimum RTT by
// an eighth of it (bounded to 4..16 ms), the queue has started to grow and slow start should
// end. Below 16 packets of window the answer is no, so that short paths still ramp up.
#pragma once

#include <cstdint>

#include "kernel/transport/quic/congestion/congestion.h"

namespace zelk::quic::congestion {

class HybridSlowStart {
 public:
  // A packet was sent; it may end the next round.
  void OnPacketSent(PacketNumber packet_number) { last_sent_packet_number_ = packet_number; }
  // A packet was acknowledged in slow start: past the round's last packet the round ends.
  void OnPacketAcked(PacketNumber acked_packet_number);
  // Starts a round that ends with last_sent.
  void StartReceiveRound(PacketNumber last_sent);
  bool IsEndOfRound(PacketNumber acked) const { return end_packet_number_ < acked; }
  // Whether slow start should end, given the newest RTT sample, the path's minimum RTT and
  // the window in packets. Starts a round when none runs.
  bool ShouldExitSlowStart(Duration latest_rtt, Duration min_rtt, ByteCount window_packets);
  bool Started() const { return started_; }
  // Forgets the round and any delay increase found (after a retransmission timeout).
  void Restart();

  bool HystartFound() const { return hystart_found_; }

 private:
  PacketNumber end_packet_number_ = 0;
  PacketNumber last_sent_packet_number_ = 0;
  bool started_ = false;
  Duration current_min_rtt_ = 0;
  uint32_t rtt_sample_count_ = 0;
  bool hystart_found_ = false;
};

}  // namespace zelk::quic::congestion
