// A point in time that many tasks read and write without a lock: nanoseconds since the Unix
// epoch in one atomic integer. A value never stored reads as the epoch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"

namespace zelk::rules::wrapper {

class AtomicTime {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  TimePoint Load() const { return fromNanos(nanos_.load(std::memory_order_relaxed)); }
  void Store(TimePoint t) { nanos_.store(toNanos(t), std::memory_order_relaxed); }
  TimePoint Swap(TimePoint t) { return fromNanos(nanos_.exchange(toNanos(t))); }
  // Compares the nanosecond counts.
  bool CompareAndSwap(TimePoint old, TimePoint next) {
    int64_t expected = toNanos(old);
    return nanos_.compare_exchange_strong(expected, toNanos(next));
  }

  // RFC 3339 in local time with up to nine fraction digits, trailing zeros dropped.
  std::string MarshalText() const;
  // Strict RFC 3339 only; on failure the value is unchanged.
  Result<void> UnmarshalText(std::string_view text);

 private:
  static int64_t toNanos(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  static TimePoint fromNanos(int64_t n) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(n)));
  }
  std::atomic<int64_t> nanos_{0};
};

}  // namespace zelk::rules::wrapper
