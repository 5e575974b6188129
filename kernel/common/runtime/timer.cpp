#include "kernel/common/runtime/timer.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "kernel/common/cpus/cpus.h"
#include "kernel/common/runtime/fault.h"

namespace zelk {

struct TimerHandle::State {
  enum Phase { kPending, kFired, kStopped };
  std::atomic<int> phase{kPending};
  std::function<void()> action;
  // Where the timer sits in the queue while it is queued; guarded by the queue's lock.
  std::multimap<TimePoint, std::shared_ptr<State>>::iterator pos;
  bool queued = false;
};

namespace {

// The process-wide timer thread and its queue, by deadline. Most timers are stopped long
// before they are due (a dial's time-out, a handshake's deadline): arming and stopping one
// only takes the lock, and the thread is woken only when a timer becomes due before the one
// it sleeps for. The thread is never joined: timers may be armed until exit.
class TimerQueue {
 public:
  static TimerQueue& Get() {
    static TimerQueue* q = [] {
      auto* t = new TimerQueue();
      std::thread([t] {
        RunOnProcessCpus();
        t->Run();
      }).detach();
      return t;
    }();
    return *q;
  }

  void Add(const std::shared_ptr<TimerHandle::State>& s, TimePoint when) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (s->phase.load() != TimerHandle::State::kPending) return;
      s->pos = queue_.emplace(when, s);
      s->queued = true;
      wake = when < sleeping_until_;
      if (wake) sleeping_until_ = when;
    }
    if (wake) cv_.notify_one();
  }

  void Remove(const std::shared_ptr<TimerHandle::State>& s) {
    std::function<void()> action;  // destroyed after the lock is let go: it may arm timers
    std::lock_guard lock(mu_);
    if (s->queued) {
      queue_.erase(s->pos);
      s->queued = false;
    }
    action.swap(s->action);
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      const auto now = Clock::now();
      if (queue_.empty() || queue_.begin()->first > now) {
        sleeping_until_ = queue_.empty() ? TimePoint::max() : queue_.begin()->first;
        if (sleeping_until_ == TimePoint::max()) {
          cv_.wait(lock);
        } else {
          cv_.wait_until(lock, sleeping_until_);
        }
        continue;
      }
      auto s = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      s->queued = false;
      int expected = TimerHandle::State::kPending;
      if (!s->phase.compare_exchange_strong(expected, TimerHandle::State::kFired)) continue;
      auto fn = std::move(s->action);
      s->action = nullptr;
      lock.unlock();
      if (fn) RunGuarded("timer action", fn);
      fn = nullptr;
      s.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, std::shared_ptr<TimerHandle::State>> queue_;
  // The deadline the thread sleeps for (max: none); a timer due earlier wakes it. Until the
  // thread first sleeps, and while it runs actions, it looks at the queue again by itself.
  TimePoint sleeping_until_ = TimePoint::min();
};

}  // namespace

bool TimerHandle::Stop() const {
  if (!state_) return false;
  int expected = State::kPending;
  if (!state_->phase.compare_exchange_strong(expected, State::kStopped)) return false;
  TimerQueue::Get().Remove(state_);
  return true;
}

bool TimerHandle::Pending() const { return state_ && state_->phase.load() == State::kPending; }

TimerHandle AfterFuncAt(TimePoint when, std::function<void()> action) {
  auto state = std::make_shared<TimerHandle::State>();
  state->action = std::move(action);
  TimerQueue::Get().Add(state, when);
  return TimerHandle(std::move(state));
}

TimerHandle AfterFunc(Duration delay, std::function<void()> action) {
  return AfterFuncAt(Clock::now() + delay, std::move(action));
}

}  // namespace zelk
