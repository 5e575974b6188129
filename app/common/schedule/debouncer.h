// Runs only the last call of a burst per tag, a quiet interval after it. On the main loop only.
#pragma once

#include <chrono>
#include <map>

#include "app/common/async/loop.h"
#include "app/common/schedule/scheduled_call.h"

namespace zelk::ui {

class Debouncer {
 public:
  static constexpr Duration kDefaultDuration = std::chrono::milliseconds(600);

  // Replaces the tag's pending call and restarts its timer; the call runs when the timer ends.
  template <class F>
  void call(const ScheduleTag& tag, F fn, Duration duration = kDefaultDuration) {
    Schedule(tag, Reporting(tag, std::move(fn)), duration);
  }
  // Forgets the tag's pending call; it never runs. A tag without one is left alone.
  void cancel(const ScheduleTag& tag);
  bool isPending(const ScheduleTag& tag) const;

 private:
  struct Pending {
    Timer timer;
    ScheduledCall fn;
  };
  void Schedule(const ScheduleTag& tag, ScheduledCall fn, Duration duration);

  std::map<ScheduleTag, Pending> pending_;
};

// The application's debouncer.
Debouncer& debouncer();

}  // namespace zelk::ui
