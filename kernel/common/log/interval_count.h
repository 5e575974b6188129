// A count for a log line about events that come in bursts (packets a tunnel refused, frames
// dropped on a full queue): one line for the first, then at most one line every interval with
// how many came since, so that a burst is a few lines rather than one an event. Not locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace zelk::log {

class IntervalCount {
 public:
  using Clock = std::chrono::steady_clock;
  explicit IntervalCount(Clock::duration interval) : interval_(interval) {}

  // One more event at `now`: the number of events its line tells of (this one included),
  // when a line is due; nothing while the last line is younger than the interval.
  std::optional<uint64_t> Note(Clock::time_point now) {
    ++unlogged_;
    if (logged_ && now - *logged_ < interval_) return std::nullopt;
    logged_ = now;
    return Take();
  }
  // The events no line has told of yet (for a last line).
  uint64_t Take() { return std::exchange(unlogged_, 0); }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> logged_;
  uint64_t unlogged_ = 0;
};

}  // namespace zelk::log
