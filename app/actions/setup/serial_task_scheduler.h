// A queue of asynchronous tasks that run one after another, in call order. Each task starts
// only after the previous one has finished; a failing task reports to its own caller only, so
// the chain never breaks. Main loop only.
#pragma once

#include <exception>
#include <functional>
#include <utility>

#include "app/common/async/async.h"

namespace zelk::ui {

class SerialTaskScheduler {
 public:
  SerialTaskScheduler() {
    Completer<Unit> done;
    done.Complete(Unit{});
    tail_ = done.future();
  }

  // T is a value type (Unit for a task without one).
  template <class T>
  Future<T> run(std::function<Task<T>()> task) {
    Completer<T> caller;
    auto result = caller.future();
    tail_ = scope_.Start(Step<T>(tail_, std::move(task), std::move(caller)));
    return result;
  }

  // Whether a task is queued or running.
  bool busy() const { return !tail_.IsDone(); }

 private:
  template <class T>
  static Task<void> Step(Future<Unit> previous, std::function<Task<T>()> task, Completer<T> caller) {
    try {
      co_await std::move(previous);
    } catch (...) {
      // the previous step never fails; a destroyed one must not stop this one
    }
    try {
      caller.Complete(co_await task());
    } catch (...) {
      caller.CompleteException(std::current_exception());
    }
  }

  Future<Unit> tail_;
  TaskScope scope_;  // last: queued steps end with the queue
};

}  // namespace zelk::ui
