// Ordered desktop calls: each job starts after the previous one has finished, whatever its
// outcome, and its result or failure reaches its own caller only. On the main loop only.
#pragma once

#include <functional>
#include <optional>

#include "app/common/async/task.h"
#include "app/common/error/error.h"

namespace zelk::ui {

class JobChain {
 public:
  Future<Result<void>> Run(std::function<Task<Result<void>>()> job);
  bool Idle() const { return !tail_ || tail_->IsDone(); }

 private:
  std::optional<Future<Unit>> tail_;
  TaskScope scope_;  // last: its tasks go first
};

}  // namespace zelk::ui
