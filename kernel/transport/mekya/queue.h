// The bounded queues between the HTTP side and the mKCP side of a session. A wait on a queue
// also ends at the first of: the owner's context ending, a deadline signal closing, a timer.
// A queue of capacity 0 still hands an item to a receiver that is waiting at that moment.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kernel/common/context/context.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/netio/conn.h"
#include "kernel/common/runtime/timer.h"

namespace zelk::mekya {

// What else ends a wait.
struct Until {
  Context ctx;                               // its error
  std::shared_ptr<notify::Signal> deadline;  // "i/o timeout"; none: no deadline
  std::shared_ptr<notify::Signal> gone;      // ends the wait like the context; none: none
  std::optional<TimePoint> timer;            // kTimer
};

enum class WaitEnd { kItem, kContext, kDeadline, kGone, kTimer };

// The error a wait that ended without an item reports.
Error WaitError(WaitEnd end, const Context& ctx);

namespace detail {

// Subscribes a waker to the stops of one wait and unsubscribes it when it goes.
class StopWatch {
 public:
  StopWatch(const std::shared_ptr<notify::Waker>& w, const Until& until);
  ~StopWatch();
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

 private:
  std::shared_ptr<notify::Waker> w_;
  const Until& until_;
  AfterFuncStop ctx_;
  TimerHandle timer_;
};

WaitEnd EndOf(int index);
inline constexpr int kQueueIndex = 0;

}  // namespace detail

template <class T>
class WaitQueue {
 public:
  explicit WaitQueue(size_t capacity) : capacity_(capacity) {}
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // Without waiting; false (v left with the caller) when there is no room.
  bool TryPush(T& v) {
    std::lock_guard lock(mu_);
    return PushLocked(v);
  }

  // Waits for room.
  netio::Task<WaitEnd> Push(T v, const Until& until) {
    for (;;) {
      if (auto end = Stopped(until)) co_return *end;
      auto w = notify::Waker::Make();
      {
        std::lock_guard lock(mu_);
        if (PushLocked(v)) co_return WaitEnd::kItem;
        room_.Add(w, detail::kQueueIndex);
      }
      const int index = co_await Await(w, room_, until);
      if (index == notify::kCanceled) co_return WaitEnd::kContext;
      if (index != detail::kQueueIndex) co_return detail::EndOf(index);
    }
  }

  // Waits for an item; an item already queued is taken before any stop is looked at.
  netio::Task<std::pair<WaitEnd, std::optional<T>>> Pop(const Until& until) {
    for (;;) {
      auto w = notify::Waker::Make();
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          std::optional<T> v(std::move(items_.front()));
          items_.pop_front();
          room_.WakeAll();
          co_return std::pair{WaitEnd::kItem, std::move(v)};
        }
      }
      if (auto end = Stopped(until)) co_return std::pair{*end, std::optional<T>()};
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) continue;
        ++receivers_;
        items_ready_.Add(w, detail::kQueueIndex);
      }
      const int index = co_await Await(w, items_ready_, until, &receivers_);
      if (index == notify::kCanceled) co_return std::pair{WaitEnd::kContext, std::optional<T>()};
      if (index != detail::kQueueIndex) {
        // An item that arrived together with the stop is still taken.
        std::lock_guard lock(mu_);
        if (items_.empty()) co_return std::pair{detail::EndOf(index), std::optional<T>()};
      }
    }
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  // Waits on a waker already in `list` (and counted in `waiting`) until it or a stop fires,
  // then takes it out; the waker's index.
  netio::Task<int> Await(const std::shared_ptr<notify::Waker>& w, notify::WaitList& list, const Until& until,
                         size_t* waiting = nullptr) {
    int index;
    {
      detail::StopWatch watch(w, until);
      index = co_await w->Wait();
    }
    std::lock_guard lock(mu_);
    list.Remove(w.get());
    if (waiting) --*waiting;
    co_return index;
  }

  bool PushLocked(T& v) {
    if (items_.size() >= capacity_ + receivers_) return false;
    items_.push_back(std::move(v));
    items_ready_.WakeAll();
    return true;
  }
  static std::optional<WaitEnd> Stopped(const Until& until) {
    if (until.ctx.Done()) return WaitEnd::kContext;
    if (until.gone && until.gone->Closed()) return WaitEnd::kGone;
    if (until.deadline && until.deadline->Closed()) return WaitEnd::kDeadline;
    if (until.timer && Clock::now() >= *until.timer) return WaitEnd::kTimer;
    return std::nullopt;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  size_t receivers_ = 0;  // Pops waiting: a rendezvous beyond the capacity
  notify::WaitList items_ready_, room_;
};

}  // namespace zelk::mekya
