// The log of the packets a tunnel's IP connection refused to carry (larger than its datagrams
// while the path shrinks, say): one line for the first, then at most one line every interval
// with how many came since, so that a burst of refusals is a few lines rather than one a packet.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace zelk::outbound {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLog(Clock::duration interval) : interval_(interval) {}

  // One more refusal at `now`: the number of refusals its line tells of (this one included),
  // when a line is due; nothing while the last line is younger than the interval.
  std::optional<uint64_t> Note(Clock::time_point now) {
    ++unlogged_;
    if (logged_ && now - *logged_ < interval_) return std::nullopt;
    logged_ = now;
    return Take();
  }
  // The refusals no line has told of yet (the tunnel's last line).
  uint64_t Take() { return std::exchange(unlogged_, 0); }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> logged_;
  uint64_t unlogged_ = 0;
};

}  // namespace zelk::outbound
