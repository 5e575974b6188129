#include "app/common/schedule/throttler.h"

namespace zelk::ui {

bool Throttler::Schedule(const ScheduleTag& tag, ScheduledCall fn, Duration duration, bool fire) {
  AssertMainThread("Throttler::call");
  if (running_.contains(tag)) return true;
  if (fire) {
    fn();
    // The call may have opened the tag's interval itself through a nested call.
    if (running_.contains(tag)) return false;
    running_.emplace(tag, Timer(duration, [this, tag] { running_.erase(tag); }));
    return false;
  }
  running_.emplace(tag, Timer(duration, [this, tag, fn = std::move(fn)]() mutable {
                     fn();
                     running_.erase(tag);
                   }));
  return false;
}

void Throttler::cancel(const ScheduleTag& tag) {
  AssertMainThread("Throttler::cancel");
  running_.erase(tag);
}

Throttler& throttler() {
  static Throttler* instance = new Throttler();  // outlives every static that may throttle
  return *instance;
}

}  // namespace zelk::ui
