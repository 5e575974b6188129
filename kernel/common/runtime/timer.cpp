#include "kernel/common/runtime/timer.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kernel/common/runtime/fault.h"

namespace zelk {
namespace {

// The process-wide timer thread. It is never joined: timers may be armed until exit.
boost::asio::io_context& TimerContext() {
  static boost::asio::io_context* ctx = [] {
    auto* c = new boost::asio::io_context(1);
    std::thread([c] {
      auto guard = boost::asio::make_work_guard(*c);
      RunServing(*c, "timer task");
    }).detach();
    return c;
  }();
  return *ctx;
}

}  // namespace

struct TimerHandle::State {
  enum Phase { kPending, kFired, kStopped };
  std::atomic<int> phase{kPending};
  boost::asio::steady_timer timer;
  std::function<void()> action;
  explicit State(boost::asio::io_context& io) : timer(io) {}
};

bool TimerHandle::Stop() const {
  if (!state_) return false;
  int expected = State::kPending;
  if (!state_->phase.compare_exchange_strong(expected, State::kStopped)) return false;
  // The timer object belongs to the timer thread; cancel it there.
  boost::asio::post(TimerContext(), [s = state_] {
    s->timer.cancel();
    s->action = nullptr;
  });
  return true;
}

bool TimerHandle::Pending() const {
  return state_ && state_->phase.load() == State::kPending;
}

TimerHandle AfterFuncAt(TimePoint when, std::function<void()> action) {
  auto& io = TimerContext();
  auto state = std::make_shared<TimerHandle::State>(io);
  state->action = std::move(action);
  boost::asio::post(io, [state, when] {
    state->timer.expires_at(when);
    state->timer.async_wait([state](const boost::system::error_code&) {
      int expected = TimerHandle::State::kPending;
      if (!state->phase.compare_exchange_strong(expected, TimerHandle::State::kFired)) return;
      auto fn = std::move(state->action);
      state->action = nullptr;
      if (fn) RunGuarded("timer action", fn);
    });
  });
  return TimerHandle(std::move(state));
}

TimerHandle AfterFunc(Duration delay, std::function<void()> action) {
  return AfterFuncAt(Clock::now() + delay, std::move(action));
}

}  // namespace zelk
