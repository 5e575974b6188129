// One run of a call at a time: callers that come while it runs await the same result, and the
// next call after it ends starts a new run. The runs belong to the owner's task scope, so they
// end with the owner. Main loop only.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "app/common/async/task.h"

namespace zelk::ui {

template <class T>
class SingleFlight {
 public:
  explicit SingleFlight(TaskScope& scope) : scope_(scope) {}
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // A run that has ended is over even before its callers have resumed.
  bool running() const { return running_ && !running_->IsDone(); }
  // The run under way, for a caller that waits on it in its own way.
  const std::optional<Future<T>>& current() const { return running_; }

  // Awaits the run under way, or starts make()'s task as a new run.
  template <class Make>
  Task<T> join(Make make) {
    if (running()) return Await(*running_, seq_);
    return start(make());
  }
  // Starts the task as a new run, whether or not one is under way; later callers join it.
  template <class Work>
  Task<T> start(Work task) {
    running_ = scope_.Start(std::move(task));
    return Await(*running_, ++seq_);
  }
  // The next call starts a new run, even while this one goes on.
  void forget() {
    running_.reset();
    ++seq_;
  }

 private:
  Task<T> Await(Future<T> run, uint64_t seq) {
    std::optional<T> result;
    std::exception_ptr error;
    try {
      result.emplace(co_await std::move(run));
    } catch (...) {
      error = std::current_exception();
    }
    if (seq_ == seq) running_.reset();  // a newer run keeps its place
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }

  TaskScope& scope_;
  std::optional<Future<T>> running_;
  uint64_t seq_ = 0;
};

}  // namespace zelk::ui
