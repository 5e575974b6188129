// One-shot timers that run a plain function when they fire, like a watchdog: used by contexts
// with deadlines and by emulated deadlines. Actions run on the process's timer thread and must
// be short and non-blocking (close a socket, cancel a context, post work elsewhere).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace zelk {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

class TimerHandle {
 public:
  TimerHandle() = default;
  // Prevents the action from running. True when it had not run yet (nor started).
  bool Stop() const;
  // True while the action is armed.
  bool Pending() const;

  struct State;
  explicit TimerHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

// Runs `action` once after `delay` (at once, on the timer thread, when delay <= 0).
TimerHandle AfterFunc(Duration delay, std::function<void()> action);
TimerHandle AfterFuncAt(TimePoint when, std::function<void()> action);

}  // namespace zelk
