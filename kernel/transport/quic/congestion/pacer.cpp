#include "kernel/transport/quic/congestion/pacer.h"

#include <algorithm>
#include <utility>

namespace zelk::quic::congestion {
namespace {

// The budget is kept below this bound so that adding to it never overflows.
constexpr ByteCount kBudgetCeiling = (int64_t{1} << 62) - 1;

// rate x duration / 1 s, without overflow: the product is taken in 128 bits and the result
// saturates at kBudgetCeiling.
ByteCount BytesIn(BytesPerSecond rate, Duration duration) {
  if (duration <= 0) return 0;
  unsigned __int128 bytes = static_cast<unsigned __int128>(rate) * static_cast<uint64_t>(duration);
  bytes /= static_cast<uint64_t>(kSecond);
  return bytes > static_cast<unsigned __int128>(kBudgetCeiling) ? kBudgetCeiling : static_cast<ByteCount>(bytes);
}

}  // namespace

Pacer::Pacer(RateFunction rate, PacerOptions options)
    : budget_at_last_sent_(options.initial_budget),
      max_datagram_size_(options.max_datagram_size),
      burst_interval_(options.burst_interval),
      rate_(std::move(rate)) {
  if (budget_at_last_sent_ < 0) budget_at_last_sent_ = MaxBurstSize();
}

BytesPerSecond Pacer::Rate() const { return std::max<BytesPerSecond>(rate_(), 1); }

ByteCount Pacer::MaxBurstSize() const {
  const ByteCount floor = 10 * max_datagram_size_;
  const BytesPerSecond rate = Rate();
  // No estimate yet: ten datagrams, whatever an infinite rate would allow.
  if (rate == kInfiniteRate) return floor;
  return std::max(BytesIn(rate, burst_interval_), floor);
}

ByteCount Pacer::Budget(MonoTime now) const {
  if (last_sent_time_ == 0) return MaxBurstSize();
  const ByteCount refill = BytesIn(Rate(), now - last_sent_time_);
  const ByteCount budget = std::min(budget_at_last_sent_ + refill, kBudgetCeiling);
  return std::min(budget, MaxBurstSize());
}

void Pacer::SentPacket(MonoTime sent_time, ByteCount size) {
  const ByteCount budget = Budget(sent_time);
  budget_at_last_sent_ = budget < size ? 0 : budget - size;
  last_sent_time_ = sent_time;
}

MonoTime Pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return 0;
  const uint64_t missing = static_cast<uint64_t>(max_datagram_size_ - budget_at_last_sent_);
  const BytesPerSecond rate = Rate();
  // Rounded up, so that the budget is complete when the time comes; at least 1 ms, so that
  // a fast path wakes the sender for a burst instead of for every packet.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(missing) * kSecond;
  const auto delay = static_cast<Duration>((scaled + rate - 1) / rate);
  return last_sent_time_ + std::max(delay, kMillisecond);
}

}  // namespace zelk::quic::congestion
