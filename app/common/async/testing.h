// Test support: drives the default main loop until a future completes or a condition holds.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <optional>

#include "app/common/async/task.h"

namespace zelk::ui::testing {

// Iterates the main loop until pred() holds or the limit passes; returns pred().
inline bool RunLoopUntil(const std::function<bool()>& pred,
                         Duration limit = std::chrono::seconds(30)) {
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

// Runs the task on the main loop to completion and gives its value (rethrowing its exception);
// none when it did not finish within the limit.
template <class T>
std::optional<T> RunSync(Task<T> task, Duration limit = std::chrono::seconds(30)) {
  auto f = Start(std::move(task));
  if (!RunLoopUntil([&] { return f.IsDone(); }, limit)) return std::nullopt;
  return f.Value();
}

inline bool RunSync(Task<void> task, Duration limit = std::chrono::seconds(30)) {
  auto f = Start(std::move(task));
  if (!RunLoopUntil([&] { return f.IsDone(); }, limit)) return false;
  f.Value();
  return true;
}

// Awaits a future on the main loop.
template <class T>
std::optional<T> Wait(Future<T> f, Duration limit = std::chrono::seconds(30)) {
  if (!RunLoopUntil([&] { return f.IsDone(); }, limit)) return std::nullopt;
  return f.Value();
}

}  // namespace zelk::ui::testing
