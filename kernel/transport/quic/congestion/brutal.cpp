/*
 * Sends at a configured rate whatever the losses, raising it to make up for them. Congestion
 * events fill per-second counters, from which an ACK rate is computed; PacingRate and
 * GetCongestionWindow both divide by that rate, so pacing and window rise together.
 */
#include "kernel/transport/quic/congestion/brutal.h"

#include <algorithm>

namespace zelk::quic::congestion {
namespace {

// The window before the first RTT sample: eight 1280-byte datagrams.
constexpr ByteCount kBrutalWindowWithoutRTT = 10240;
// Fewer packets than this in the five-second window say nothing about the loss rate.
constexpr uint64_t kBrutalMinSampleCount = 50;
// Brutal makes up for at most 20 % loss; beyond that it stops raising the rate.
constexpr double kBrutalMinAckRate = 0.8;

ByteCount InitialBrutalDatagramSize(BrutalFlavor flavor) { return flavor == BrutalFlavor::kHysteriaV1 ? 1252 : 1280; }

// The initial budget of ten datagrams is 12,520 bytes for Hysteria v1 and 12,800 otherwise.
PacerOptions BrutalPacerOptions(BrutalFlavor flavor) {
  const ByteCount datagram = InitialBrutalDatagramSize(flavor);
  return PacerOptions{
      .burst_interval = (flavor == BrutalFlavor::kHysteriaV1 ? 2 : 4) * kMillisecond,
      .max_datagram_size = datagram,
      .initial_budget = 10 * datagram,
  };
}

}  // namespace

// A rate of zero or below becomes 1, so the pacer is never given a zero or negative base rate.
BrutalSender::BrutalSender(int64_t bps, BrutalFlavor flavor)
    : bps_(std::max<int64_t>(bps, 1)),
      flavor_(flavor),
      max_datagram_size_(InitialBrutalDatagramSize(flavor)),
      pacer_([this] { return PacingRate(); }, BrutalPacerOptions(flavor)) {}

std::unique_ptr<BrutalSender> NewBrutalSender(int64_t bps) {
  return std::make_unique<BrutalSender>(bps, BrutalFlavor::kStandard);
}

// At an ACK rate of 0.8 a target of 1,000,000 is sent as 1,250,000, of which about 1,000,000
// arrives.
BytesPerSecond BrutalSender::PacingRate() const {
  return static_cast<BytesPerSecond>(static_cast<double>(bps_) / ack_rate_);
}

MonoTime BrutalSender::TimeUntilSend(ByteCount) { return pacer_.TimeUntilSend(); }

bool BrutalSender::HasPacingBudget(MonoTime now) { return pacer_.Budget(now) >= max_datagram_size_; }

bool BrutalSender::CanSend(ByteCount bytes_in_flight) {
  const ByteCount window = GetCongestionWindow();
  // The flavours differ when the flight equals the window: only the standard one may then send
  // another packet.
  return flavor_ == BrutalFlavor::kHysteriaV1 ? window > bytes_in_flight : window >= bytes_in_flight;
}

ByteCount BrutalSender::GetCongestionWindow() {
  if (rtt_stats_ == nullptr) return kBrutalWindowWithoutRTT;
  Duration rtt = rtt_stats_->SmoothedRTT();
  double multiplier = 2.0;
  if (flavor_ == BrutalFlavor::kHysteriaV1) {
    rtt = std::max(rtt_stats_->LatestRTT(), rtt);
    multiplier = 1.5;
  }
  if (rtt <= 0) return kBrutalWindowWithoutRTT;
  // With 1,000,000 bytes per second, 100 ms, multiplier 2 and an ACK rate of 0.8 the window is
  // 250,000 bytes.
  const auto window =
      static_cast<ByteCount>(static_cast<double>(bps_) * (static_cast<double>(rtt) / kSecond) * multiplier / ack_rate_);
  // Hysteria v1 would allow a window of 0 at a tiny rate, which stalls the connection for
  // good; one datagram keeps it moving in both flavours.
  return std::max(window, max_datagram_size_);
}

void BrutalSender::OnPacketSent(MonoTime sent_time, ByteCount, PacketNumber, ByteCount bytes, bool) {
  pacer_.SentPacket(sent_time, bytes);
}

void BrutalSender::OnCongestionEventEx(ByteCount, MonoTime event_time, std::span<const AckedPacketInfo> acked_packets,
                                       std::span<const LostPacketInfo> lost_packets) {
  const int64_t now_seconds = event_time / kSecond;
  // The slots form a ring indexed by the second. A slot holding another second is overwritten, not
  // added to.
  auto& slot = packet_info_slots_[now_seconds % kSlotCount];
  if (slot.timestamp == now_seconds) {
    slot.ack_count += acked_packets.size();
    slot.loss_count += lost_packets.size();
  } else {
    slot = {now_seconds, acked_packets.size(), lost_packets.size()};
  }

  uint64_t acked = 0;
  uint64_t lost = 0;
  for (const auto& s : packet_info_slots_) {
    // Skips slots left over from before a quiet spell. A slot exactly kSlotCount seconds old would
    // share the current index, so it has just been replaced.
    if (s.timestamp < now_seconds - kSlotCount) continue;
    acked += s.ack_count;
    lost += s.loss_count;
  }
  if (acked + lost < kBrutalMinSampleCount) {
    ack_rate_ = 1.0;
    return;
  }
  // For example, 95 of 100 acknowledged give 0.95, while 45 of 60 give 0.75, which is raised to
  // 0.8.
  ack_rate_ = std::max(static_cast<double>(acked) / static_cast<double>(acked + lost), kBrutalMinAckRate);
}

void BrutalSender::SetMaxDatagramSize(ByteCount size) {
  // This size is both the smallest window once an RTT is known and the budget HasPacingBudget
  // waits for, so the pacer is told of it too.
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace zelk::quic::congestion
