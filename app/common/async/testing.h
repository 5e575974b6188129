// Test support: drives the default main loop until a future completes or a condition holds.
#pragma once

#include <glib.h>

#include <chrono>
#include <coroutine>
#include <functional>
#include <optional>
#include <vector>

#include "app/common/async/task.h"

namespace zelk::ui::testing {

// Iterates the main loop until pred() holds or the limit passes; returns pred().
inline bool RunLoopUntil(const std::function<bool()>& pred, Duration limit = std::chrono::seconds(30)) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    // Wakes at least every 10 ms so that the limit is honoured without any source firing.
    Timer tick(std::chrono::milliseconds(10), [] {});
    g_main_context_iteration(g_main_context_default(), TRUE);
  }
  return true;
}

// Iterates the main loop for the given time.
inline void RunLoopFor(Duration d) {
  const auto end = Clock::now() + d;
  RunLoopUntil([&] { return Clock::now() >= end; }, d + std::chrono::seconds(1));
}

namespace detail {

// Starts a task's frame and iterates the main loop until the frame has ended or the limit
// passed. The frame is driven directly rather than through a scope's Start, which builds a
// root coroutine, a completer and a future for each result type: a test file calls RunSync
// with dozens of types.
inline bool RunFrame(std::coroutine_handle<> frame, Duration limit) {
  frame.resume();
  return RunLoopUntil([frame] { return frame.done(); }, limit);
}

// A task still running at its limit is kept, as a scope would keep it: a later turn may
// still resume it (never freed, like the process's scope).
inline void KeepUnfinished(void* task) {
  static auto* kept = new std::vector<void*>;
  kept->push_back(task);
}

}  // namespace detail

// Runs the task on the main loop to completion and gives its value (rethrowing its exception);
// none when it did not finish within the limit.
template <class T>
std::optional<T> RunSync(Task<T> task, Duration limit = std::chrono::seconds(30)) {
  if (!detail::RunFrame(task.await_suspend(std::noop_coroutine()), limit)) {
    detail::KeepUnfinished(new Task<T>(std::move(task)));
    return std::nullopt;
  }
  return task.await_resume();
}

inline bool RunSync(Task<void> task, Duration limit = std::chrono::seconds(30)) {
  if (!detail::RunFrame(task.await_suspend(std::noop_coroutine()), limit)) {
    detail::KeepUnfinished(new Task<void>(std::move(task)));
    return false;
  }
  task.await_resume();
  return true;
}

// Awaits a future on the main loop.
template <class T>
std::optional<T> Wait(Future<T> f, Duration limit = std::chrono::seconds(30)) {
  if (!RunLoopUntil([&] { return f.IsDone(); }, limit)) return std::nullopt;
  return f.Value();
}

}  // namespace zelk::ui::testing
