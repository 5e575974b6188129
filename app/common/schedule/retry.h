// A bounded retry loop: the task is awaited up to maxAttempts times while retryIf holds for
// its value, with delay between attempts. A failed Result ends the loop at once.
#pragma once

#include <functional>
#include <string>

#include "app/common/async/task.h"
#include "app/common/error/error.h"

namespace zelk::ui {

template <class T>
Task<Result<T>> retry(std::function<Task<Result<T>>()> task, std::function<bool(const T&)> retryIf, int maxAttempts,
                      Duration delay) {
  if (maxAttempts < 1) {
    co_return Fail(Error::Timeout("retry gave up after " + std::to_string(maxAttempts) + " attempts"));
  }
  for (int attempt = 1;; ++attempt) {
    Result<T> result = co_await task();
    if (!result || attempt >= maxAttempts || !retryIf(*result)) co_return result;
    co_await Delay(delay);
  }
}

// Awaits the call's result and gives it back unchanged (the core service wraps its calls in it).
template <class T>
Task<T> handleWatch(std::function<Task<T>()> fn) {
  co_return co_await fn();
}

}  // namespace zelk::ui
