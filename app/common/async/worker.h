// co_await ui::OnWorker(fn): runs fn on a worker thread and resumes on the main loop with its
// result, moved (a move-only result such as a unique_ptr is fine). fn may be move-only and
// must not touch UI state: the result reaches the completer through the main loop.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "app/common/async/future.h"

namespace zelk::ui {

template <class F>
auto OnWorker(F fn) {
  using R = std::invoke_result_t<F&>;
  using V = std::conditional_t<std::is_void_v<R>, Unit, R>;
  Completer<V> c;
  auto f = c.future();
  RunOnWorkerThread([fn = std::move(fn), c = std::move(c)]() mutable {
    std::optional<V> value;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        value.emplace();
      } else {
        value.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
    // The completer is only touched on the main loop, and dropped there too.
    Post([c = std::move(c), value = std::move(value), error]() mutable {
      if (error) {
        c.CompleteException(error);
      } else {
        c.Complete(std::move(*value));
      }
    });
  });
  return f;
}

}  // namespace zelk::ui
