/*
 * Holds one timer and one function per tag, so a new call replaces the waiting one.
 */
#include "app/common/schedule/debouncer.h"

namespace zelk::ui {

void Debouncer::Schedule(const ScheduleTag& tag, ScheduledCall fn, Duration duration) {
  AssertMainThread("Debouncer::call");
  Pending& entry = pending_[tag];
  entry.timer.Cancel();
  entry.fn = std::move(fn);
  entry.timer = Timer(duration, [this, tag] {
    auto it = pending_.find(tag);
    if (it == pending_.end()) return;
    // The entry is erased before the function runs, so a function that schedules its own tag again
    // makes a fresh entry that stays.
    ScheduledCall fn = std::move(it->second.fn);
    pending_.erase(it);
    if (fn) fn();
  });
}

void Debouncer::cancel(const ScheduleTag& tag) {
  AssertMainThread("Debouncer::cancel");
  pending_.erase(tag);
}

bool Debouncer::isPending(const ScheduleTag& tag) const { return pending_.contains(tag); }

Debouncer& debouncer() {
  static Debouncer* instance = new Debouncer();  // outlives every static that may debounce
  return *instance;
}

}  // namespace zelk::ui
