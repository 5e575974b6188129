#include "kernel/transport/quic/congestion/hybrid_slow_start.h"

#include <algorithm>

namespace zelk::quic::congestion {
namespace {

// Below this window (in packets) slow start never ends on delay.
constexpr ByteCount kHybridStartLowWindow = 16;
// RTT samples per round that count towards the round's minimum.
constexpr uint32_t kHybridStartMinSamples = 8;
// The delay increase that counts, as a power-of-two fraction of the minimum RTT...
constexpr int kHybridStartDelayFactorShift = 3;
// ...bounded, in microseconds.
constexpr int64_t kHybridStartDelayMinThresholdUs = 4000;
constexpr int64_t kHybridStartDelayMaxThresholdUs = 16000;

}  // namespace

void HybridSlowStart::OnPacketAcked(PacketNumber acked_packet_number) {
  if (IsEndOfRound(acked_packet_number)) started_ = false;
}

void HybridSlowStart::StartReceiveRound(PacketNumber last_sent) {
  end_packet_number_ = last_sent;
  current_min_rtt_ = 0;
  rtt_sample_count_ = 0;
  started_ = true;
}

bool HybridSlowStart::ShouldExitSlowStart(Duration latest_rtt, Duration min_rtt, ByteCount window_packets) {
  if (!started_) StartReceiveRound(last_sent_packet_number_);
  if (hystart_found_) return true;
  ++rtt_sample_count_;
  if (rtt_sample_count_ <= kHybridStartMinSamples && (current_min_rtt_ == 0 || current_min_rtt_ > latest_rtt)) {
    current_min_rtt_ = latest_rtt;
  }
  if (rtt_sample_count_ == kHybridStartMinSamples) {
    const int64_t threshold_us = std::clamp((min_rtt / 1000) >> kHybridStartDelayFactorShift,
                                            kHybridStartDelayMinThresholdUs, kHybridStartDelayMaxThresholdUs);
    if (current_min_rtt_ > min_rtt + threshold_us * 1000) hystart_found_ = true;
  }
  return window_packets >= kHybridStartLowWindow && hystart_found_;
}

void HybridSlowStart::Restart() {
  started_ = false;
  hystart_found_ = false;
}

}  // namespace zelk::quic::congestion
