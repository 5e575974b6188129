// co_await ui::OnWorker(fn): runs fn on a worker thread and resumes on the main loop with its
// result. fn must not touch UI state.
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
  RunOnWorkerThread([fn = std::move(fn), c]() mutable {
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
    // The completer is only touched on the main loop.
    Post([c, value = std::move(value), error]() mutable {
      if (error) {
        c.CompleteException(error);
      } else {
        c.Complete(std::move(*value));
      }
    });
  });
  return c.future();
}

}  // namespace zelk::ui
