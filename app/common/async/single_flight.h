// One run of a call at a time: callers that come while it runs await the same result, and the
// next call after it ends starts a new run. The runs belong to the owner's task scope, so they
// end with the owner; a caller that outlives the owner then gets the broken promise, and its
// frame touches only the slot it shares, never the freed owner. Main loop only.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "app/common/async/task.h"

namespace zelk::ui {

template <class T>
class SingleFlight {
 public:
  explicit SingleFlight(TaskScope& scope) : scope_(scope), slot_(std::make_shared<Slot>()) {}
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // A run that has ended is over even before its callers have resumed.
  bool running() const { return slot_->running && !slot_->running->IsDone(); }
  // The run under way, for a caller that waits on it in its own way.
  const std::optional<Future<T>>& current() const { return slot_->running; }

  // Awaits the run under way, or starts make()'s task as a new run.
  template <class Make>
  Task<T> join(Make make) {
    if (running()) return Await(slot_, *slot_->running, slot_->seq);
    return start(make());
  }
  // Starts the task as a new run, whether or not one is under way; later callers join it.
  template <class Work>
  Task<T> start(Work task) {
    slot_->running = scope_.Start(std::move(task));
    return Await(slot_, *slot_->running, ++slot_->seq);
  }
  // The next call starts a new run, even while this one goes on.
  void forget() {
    slot_->running.reset();
    ++slot_->seq;
  }

 private:
  // What the callers' frames share with the owner.
  struct Slot {
    std::optional<Future<T>> running;
    uint64_t seq = 0;
  };

  static Task<T> Await(std::shared_ptr<Slot> slot, Future<T> run, uint64_t seq) {
    std::optional<T> result;
    std::exception_ptr error;
    try {
      result.emplace(co_await std::move(run));
    } catch (...) {
      error = std::current_exception();
    }
    if (slot->seq == seq) slot->running.reset();  // a newer run keeps its place
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }

  TaskScope& scope_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace zelk::ui
