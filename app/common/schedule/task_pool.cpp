/*
 * Grants, queues and passes on the slots that TaskPool::run holds through a Slot for as long as
 * its coroutine frame lives.
 */
#include "app/common/schedule/task_pool.h"

#include <algorithm>

namespace zelk::ui {

TaskPool::Slot::Slot(TaskPool& pool) : pool_(pool), waiter_(std::make_shared<Waiter>()) {
  AssertMainThread("TaskPool::run");
  if (pool_.running_ < pool_.max_ && pool_.queue_.empty()) {
    ++pool_.running_;
    waiter_->granted = true;
  } else {
    pool_.queue_.push_back(waiter_);
  }
}

TaskPool::Slot::~Slot() {
  if (waiter_->granted) {
    pool_.Release();
  } else {
    // The entry stays queued until Release reaches and skips it, so waiting() has to leave it out.
    waiter_->gone = true;
  }
}

void TaskPool::Release() {
  while (!queue_.empty()) {
    std::shared_ptr<Waiter> next = std::move(queue_.front());
    queue_.pop_front();
    if (next->gone) continue;
    // The slot passes on: the running count stays.
    next->granted = true;
    // granted is already set here, so a caller destroyed before it resumes still releases the
    // slot.
    next->ready.Complete(Unit{});
    return;
  }
  --running_;
}

size_t TaskPool::waiting() const {
  return std::count_if(queue_.begin(), queue_.end(), [](const auto& w) { return !w->gone; });
}

}  // namespace zelk::ui
