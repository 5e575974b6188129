// Lets one call per interval through per tag. A leading call runs at once; a trailing one runs
// when the interval ends, with the function of the call that opened it. On the main loop only.
#pragma once

#include <chrono>
#include <map>

#include "app/common/async/loop.h"
#include "app/common/schedule/scheduled_call.h"

namespace zelk::ui {

class Throttler {
 public:
  static constexpr Duration kDefaultDuration = std::chrono::milliseconds(600);

  // True when the call was dropped because the tag is inside its interval.
  template <class F>
  bool call(const ScheduleTag& tag, F fn, Duration duration = kDefaultDuration, bool fire = false) {
    return Schedule(tag, Reporting(tag, std::move(fn)), duration, fire);
  }
  // Frees the tag; a pending trailing call does not run.
  void cancel(const ScheduleTag& tag);

 private:
  bool Schedule(const ScheduleTag& tag, ScheduledCall fn, Duration duration, bool fire);

  std::map<ScheduleTag, Timer> running_;
};

// The application's throttler.
Throttler& throttler();

}  // namespace zelk::ui
