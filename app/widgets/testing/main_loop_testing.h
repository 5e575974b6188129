// Test support: turning the main loop while windows draw and animate.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace zelk::app::testing {

// Runs whatever the main loop has to do for the given time, and no longer: an animation keeps
// the loop ready on every turn, so draining it until idle might never end.
inline void Pump(int millis) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  while (std::chrono::steady_clock::now() < end) {
    while (std::chrono::steady_clock::now() < end && g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
}

// Turns the main loop until done() holds or the time is up; answers done(). The time only runs
// out when done() never comes, so the default is what a loaded two-core machine may need for a
// slide or a reply, not what a quiet one takes.
inline bool WaitUntil(const std::function<bool()>& done, int millis = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    Pump(10);
  }
  return done();
}

}  // namespace zelk::app::testing
