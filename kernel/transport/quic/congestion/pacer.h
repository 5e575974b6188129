// A token-bucket pacer: it lets packets leave at a rate that its owner's sender sets (read
// at each use, so it follows the sender's estimate), with bursts of up to a few milliseconds
// of that rate, and at least ten datagrams. Brutal, CUBIC/NewReno and both BBR senders each
// own one; they differ only in the options below.
#pragma once

#include <cstdint>
#include <functional>

#include "kernel/transport/quic/congestion/congestion.h"

namespace zelk::quic::congestion {

// Bytes per second; kInfiniteRate while the sender has no estimate yet (no RTT sample).
using BytesPerSecond = uint64_t;
inline constexpr BytesPerSecond kInfiniteRate = UINT64_MAX;

struct PacerOptions {
  // The burst is this much time of the current rate (but never below ten datagrams).
  Duration burst_interval = 4 * kMillisecond;
  ByteCount max_datagram_size = 1280;
  // The budget before the first send is the maximum burst; after a send it is the budget
  // that was left. -1: start from the maximum burst of the first rate asked for.
  ByteCount initial_budget = -1;
};

class Pacer {
 public:
  using RateFunction = std::function<BytesPerSecond()>;

  Pacer(RateFunction rate, PacerOptions options);

  // The bytes that may leave at `now`.
  ByteCount Budget(MonoTime now) const;
  // Charges a packet that left at sent_time to the budget.
  void SentPacket(MonoTime sent_time, ByteCount size);
  // When one full datagram of budget will be there again; 0 when it is there already.
  MonoTime TimeUntilSend() const;
  void SetMaxDatagramSize(ByteCount size) { max_datagram_size_ = size; }
  ByteCount MaxDatagramSize() const { return max_datagram_size_; }

  ByteCount MaxBurstSize() const;

 private:
  // The rate, never 0 (a divisor below).
  BytesPerSecond Rate() const;

  ByteCount budget_at_last_sent_;
  ByteCount max_datagram_size_;
  MonoTime last_sent_time_ = 0;
  Duration burst_interval_;
  RateFunction rate_;
};

}  // namespace zelk::quic::congestion
