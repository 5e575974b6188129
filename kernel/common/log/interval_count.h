// A count for a log line about events that come in bursts (packets a tunnel refused, frames
// dropped on a full queue): one line for the first, then at most one line every interval with
// how many came since, so that a burst is a few lines rather than one an event. Not locked.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace zelk::log {

class IntervalCount {
 public:
  using Clock = std::chrono::steady_clock;
  explicit IntervalCount(Clock::duration interval) : interval_(interval) {}

  // What a line tells of: how many events, and the time they came in, from the first of them
  // to the line. That span is the interval's only for a burst that lasts: events that come
  // seldom wait in the count until one comes after the interval.
  struct Report {
    uint64_t count = 0;
    Clock::duration span{};
    // The span in whole seconds, rounded up, so that every counted event falls in it; at
    // least one, as "in the last 0 s" would tell of no time at all when the events and the
    // line fall on one instant.
    int64_t SpanSeconds() const { return std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(span).count()); }
  };

  // One more event at `now`: what its line tells of (this event included), when a line is due;
  // nothing while the last line is younger than the interval.
  std::optional<Report> Note(Clock::time_point now) {
    if (unlogged_++ == 0) first_unlogged_ = now;
    if (logged_ && now - *logged_ < interval_) return std::nullopt;
    logged_ = now;
    return Take(now);
  }
  // The events no line has told of yet, for a last line at `now`.
  Report Take(Clock::time_point now) {
    Report r{std::exchange(unlogged_, 0), Clock::duration::zero()};
    if (r.count > 0) r.span = now - first_unlogged_;
    return r;
  }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> logged_;
  uint64_t unlogged_ = 0;
  Clock::time_point first_unlogged_;
};

}  // namespace zelk::log
