// Limits how many asynchronous tasks run at once. Tasks beyond the limit wait in arrival order;
// a task that ends hands its slot to the oldest waiter, so later arrivals never overtake.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <type_traits>

#include "app/common/async/task.h"

namespace zelk::ui {

class TaskPool {
 public:
  explicit TaskPool(size_t maxConcurrent) : max_(maxConcurrent == 0 ? 1 : maxConcurrent) {}
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs the task when a slot is free and gives its result or rethrows its error. A caller
  // destroyed while it waits gives up its place; one destroyed while it runs frees its slot.
  template <class T>
  Task<T> run(Task<T> task) {
    Slot slot(*this);
    if (!slot.Granted()) co_await slot.Wait();
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      co_return co_await std::move(task);
    }
  }

  size_t running() const { return running_; }
  size_t waiting() const;

 private:
  struct Waiter {
    Completer<Unit> ready;
    bool granted = false;
    bool gone = false;
  };
  // A place in the pool for one call of run: granted at once or queued.
  class Slot {
   public:
    explicit Slot(TaskPool& pool);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    bool Granted() const { return waiter_->granted; }
    Future<Unit> Wait() const { return waiter_->ready.future(); }

   private:
    TaskPool& pool_;
    std::shared_ptr<Waiter> waiter_;
  };
  void Release();

  size_t max_;
  size_t running_ = 0;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace zelk::ui
