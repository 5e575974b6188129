/*
 * Keeps a byte window that limits what may be in flight and derives the pacing rate from that
 * window and the smoothed RTT. Acknowledgements grow the window by slow start first, then by the
 * NewReno count or the CUBIC curve; a loss cuts it and sets the slow-start threshold to the
 * result. The packet number recorded at each cut ties the two paths together: until something sent
 * later is acknowledged, growth stops, and losses up to that number cause no second cut.
 */
#include "kernel/transport/quic/congestion/cubic_sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace zelk::quic::congestion {
namespace {

// The largest window, in datagrams of the current size.
constexpr ByteCount kCubicMaxWindowPackets = 20000;
// The window never falls below two datagrams.
constexpr ByteCount kCubicMinWindowPackets = 2;
// NewReno's multiplicative decrease.
constexpr double kRenoBeta = 0.7;
// Within this many datagrams of the window a connection counts as window-limited.
constexpr ByteCount kCubicMaxBurstPackets = 3;
// No window comes near this value, since growth stops at 20000 datagrams, so a new sender's first
// slow start has to be ended by an event such as a loss or the RTT check.
constexpr ByteCount kCubicInfiniteThreshold = (int64_t{1} << 62) - 1;

}  // namespace

void ThrowDecreasedDatagramSize(ByteCount from, ByteCount to) {
  throw std::logic_error(fmt::format("congestion BUG: decreased max datagram size from {} to {}", from, to));
}

// Takes a function rather than a number so that the rate can follow the window. 8,000,000 bits/s
// become 1,000,000 bytes/s and then 1,250,000 with the headroom. The infinite value has to be
// passed on before the shifts, which would turn it into an ordinary number.
Pacer NewAdjustedPacer(std::function<Bandwidth()> bandwidth_estimate) {
  auto adjusted = [estimate = std::move(bandwidth_estimate)]() -> BytesPerSecond {
    const Bandwidth bits = estimate();
    if (bits == kInfiniteBandwidth) return kInfiniteRate;
    return ((bits >> 3) * 5) >> 2;  // bytes per second, with 25 % headroom
  };
  // The pacer starts at 1252 bytes whatever initial size the sender was given; SetMaxDatagramSize
  // brings the two to the same size.
  return Pacer(std::move(adjusted), PacerOptions{.burst_interval = 2 * kMillisecond, .max_datagram_size = 1252});
}

// The pacer's rate function holds this object's address, so a sender must stay where it was built.
CubicSender::CubicSender(bool reno, ByteCount initial_max_datagram_size, ByteCount initial_window,
                         ByteCount initial_max_window)
    : reno_(reno),
      congestion_window_(initial_window),
      slow_start_threshold_(kCubicInfiniteThreshold),
      initial_congestion_window_(initial_window),
      initial_max_congestion_window_(initial_max_window),
      max_datagram_size_(initial_max_datagram_size),
      pacer_(NewAdjustedPacer([this] { return BandwidthEstimate(); })) {}

std::unique_ptr<CubicSender> NewCubicSender(bool reno, ByteCount initial_max_datagram_size, ByteCount initial_window,
                                            ByteCount initial_max_window) {
  return std::make_unique<CubicSender>(reno, initial_max_datagram_size, initial_window, initial_max_window);
}

// A 125,000-byte window over 100 ms gives 1,250,000 bytes/s, or 10,000,000 bits/s. Multiplying
// before dividing keeps the precision, and the window limit keeps the product within 64 bits.
// Without an RTT sample there is no rate to compute, so pacing is left unlimited.
Bandwidth CubicSender::BandwidthEstimate() const {
  if (rtt_stats_ == nullptr || rtt_stats_->SmoothedRTT() <= 0) return kInfiniteBandwidth;
  const auto srtt = static_cast<uint64_t>(rtt_stats_->SmoothedRTT());
  return static_cast<uint64_t>(congestion_window_) * kSecond / srtt * 8;
}

ByteCount CubicSender::MaxWindow() const { return kCubicMaxWindowPackets * max_datagram_size_; }

void CubicSender::SetRTTStatsProvider(const RTTStatsProvider* rtt_stats) { rtt_stats_ = rtt_stats; }

MonoTime CubicSender::TimeUntilSend(ByteCount) { return pacer_.TimeUntilSend(); }

bool CubicSender::HasPacingBudget(MonoTime now) { return pacer_.Budget(now) >= max_datagram_size_; }

void CubicSender::OnPacketSent(MonoTime sent_time, ByteCount, PacketNumber packet_number, ByteCount bytes,
                               bool is_retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  // ACK-only packets use pacing budget but must not move the largest sent number, from which the
  // end of recovery is taken.
  if (!is_retransmittable) return;
  largest_sent_packet_number_ = packet_number;
  hybrid_slow_start_.OnPacketSent(packet_number);
}

bool CubicSender::CanSend(ByteCount bytes_in_flight) { return bytes_in_flight < congestion_window_; }

bool CubicSender::InRecovery() {
  // With a cut recorded at packet 50, acknowledgements up to 50 are still recovery and 51 ends it.
  return largest_acked_packet_number_ != -1 && largest_acked_packet_number_ <= largest_sent_at_last_cutback_;
}

void CubicSender::MaybeExitSlowStart() {
  if (rtt_stats_ == nullptr || !InSlowStart()) return;
  if (hybrid_slow_start_.ShouldExitSlowStart(rtt_stats_->LatestRTT(), rtt_stats_->MinRTT(),
                                             congestion_window_ / max_datagram_size_)) {
    // Ends slow start at the current window without shrinking it.
    slow_start_threshold_ = congestion_window_;
  }
}

void CubicSender::OnPacketAcked(PacketNumber packet_number, ByteCount acked_bytes, ByteCount prior_in_flight,
                                MonoTime event_time) {
  // Updated before the recovery check, so that the acknowledgement that ends recovery already
  // counts towards growth.
  largest_acked_packet_number_ = std::max(largest_acked_packet_number_, packet_number);
  // No growth while the losses of one window are being repaired.
  if (InRecovery()) return;
  MaybeIncreaseCwnd(acked_bytes, prior_in_flight, event_time);
  if (InSlowStart()) hybrid_slow_start_.OnPacketAcked(packet_number);
}

bool CubicSender::IsCwndLimited(ByteCount bytes_in_flight) {
  if (bytes_in_flight >= congestion_window_) return true;
  const ByteCount available = congestion_window_ - bytes_in_flight;
  // Slow start needs only half the window in use: with a 100,000-byte window, 60,000 in flight is
  // enough here, while later the gap must be at most three datagrams.
  const bool slow_start_limited = InSlowStart() && bytes_in_flight > congestion_window_ / 2;
  return slow_start_limited || available <= kCubicMaxBurstPackets * max_datagram_size_;
}

void CubicSender::MaybeIncreaseCwnd(ByteCount acked_bytes, ByteCount prior_in_flight, MonoTime event_time) {
  // A window the application does not fill proves nothing about the path: no growth.
  if (!IsCwndLimited(prior_in_flight)) {
    cubic_.OnApplicationLimited();
    return;
  }
  if (congestion_window_ >= MaxWindow()) return;
  if (InSlowStart()) {
    // One datagram for each acknowledged packet roughly doubles a full window per round trip. The
    // limit is checked before adding, so the window may end less than one datagram above it.
    congestion_window_ += max_datagram_size_;
    return;
  }
  if (reno_) {
    // With a window of ten datagrams, ten acknowledged packets add one datagram, which is about
    // one per round trip.
    ++num_acked_packets_;
    if (num_acked_packets_ >= static_cast<uint64_t>(congestion_window_ / max_datagram_size_)) {
      congestion_window_ += max_datagram_size_;
      num_acked_packets_ = 0;
    }
    return;
  }
  const Duration min_rtt = rtt_stats_ != nullptr ? rtt_stats_->MinRTT() : 0;
  congestion_window_ =
      std::min(cubic_.CongestionWindowAfterAck(acked_bytes, congestion_window_, min_rtt, event_time), MaxWindow());
}

void CubicSender::OnCongestionEvent(PacketNumber packet_number, ByteCount, ByteCount) {
  // One reduction per window of data: losses of packets sent before the last one are part
  // of the same congestion event.
  if (packet_number <= largest_sent_at_last_cutback_) return;
  if (reno_) {
    congestion_window_ = static_cast<ByteCount>(static_cast<double>(congestion_window_) * kRenoBeta);
  } else {
    congestion_window_ = cubic_.CongestionWindowAfterPacketLoss(congestion_window_);
  }
  // The floor comes before the threshold is copied, so both agree: 3,000 bytes cut to 2,100 are
  // raised to 2,560 with 1280-byte datagrams.
  congestion_window_ = std::max(congestion_window_, kCubicMinWindowPackets * max_datagram_size_);
  slow_start_threshold_ = congestion_window_;
  largest_sent_at_last_cutback_ = largest_sent_packet_number_;
  num_acked_packets_ = 0;
}

void CubicSender::OnRetransmissionTimeout(bool packets_retransmitted) {
  // Done even for a mere probe: recovery ends and the next reported loss may cut the window again.
  largest_sent_at_last_cutback_ = -1;
  if (!packets_retransmitted) return;
  hybrid_slow_start_.Restart();
  cubic_.Reset();
  // Must precede the collapse of the window: from 100,000 bytes the threshold becomes 50,000, and
  // slow start climbs back to there from two datagrams.
  slow_start_threshold_ = congestion_window_ / 2;
  congestion_window_ = kCubicMinWindowPackets * max_datagram_size_;
}

void CubicSender::SetMaxDatagramSize(ByteCount size) {
  if (size < max_datagram_size_) ThrowDecreasedDatagramSize(max_datagram_size_, size);
  // Compared using the old size, before it is replaced. A window at its floor grows with the
  // datagram, 2,560 to 2,800 bytes for 1280 to 1400, or it would hold fewer than two; a larger
  // window keeps its byte count.
  const bool at_minimum = congestion_window_ == kCubicMinWindowPackets * max_datagram_size_;
  max_datagram_size_ = size;
  if (at_minimum) congestion_window_ = kCubicMinWindowPackets * size;
  pacer_.SetMaxDatagramSize(size);
}

// Drops what was learned on the old path, but keeps the RTT pointer, the datagram size and the
// pacer. The threshold becomes the initial maximum window, not the unreachable value of a new
// sender.
void CubicSender::OnConnectionMigration() {
  hybrid_slow_start_.Restart();
  largest_sent_packet_number_ = -1;
  largest_acked_packet_number_ = -1;
  largest_sent_at_last_cutback_ = -1;
  cubic_.Reset();
  num_acked_packets_ = 0;
  congestion_window_ = initial_congestion_window_;
  slow_start_threshold_ = initial_max_congestion_window_;
}

}  // namespace zelk::quic::congestion
