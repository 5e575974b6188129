// Small awaitable wake-up primitives for the connection wrappers: a one-shot waker that a
// suspended task waits on, a closed-only broadcast signal (a channel that is only ever
// closed), a wait list for conditions guarded by the owner's mutex, and an async mutex for
// locks that must be held across co_await. Wake-ups are posted to the waiting task's own
// executor, so they may come from any thread (timer threads, other strands).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zelk::notify {

// Index a Waker reports when the awaiting task was cancelled.
inline constexpr int kCanceled = -1;

// Wakes one suspended task once. Several event sources may race to wake it; the first wins
// and its index is what Wait() returns. Single use: make a new Waker for every wait.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  static std::shared_ptr<Waker> Make() { return std::make_shared<Waker>(); }

  // Wakes the task with `index` (>= 0) unless it was already woken. True when this call won.
  bool Wake(int index);
  bool Woken() const;

  // Suspends until Wake; returns the winning index, or kCanceled when the awaiting task is
  // cancelled first. The task keeps its io_context running while it waits.
  boost::asio::awaitable<int> Wait();

 private:
  // Stores the resumption of the waiting task, or runs it at once when already woken.
  void Install(std::function<void(int)> fire);

  mutable std::mutex mu_;
  bool woken_ = false;
  int index_ = 0;
  std::function<void(int)> fire_;
};

// A one-shot broadcast event: Close wakes every subscriber, and a closed signal stays
// signalled. Subscribers must unsubscribe after their wait so long-lived signals do not
// collect stale entries.
class Signal {
 public:
  static std::shared_ptr<Signal> Make() { return std::make_shared<Signal>(); }

  // Idempotent.
  void Close();
  bool Closed() const;
  // Arranges w->Wake(index) on close (at once when already closed).
  void Subscribe(const std::shared_ptr<Waker>& w, int index);
  void Unsubscribe(const Waker* w);

  // Waits until the signal is closed; false when the awaiting task was cancelled first.
  boost::asio::awaitable<bool> Wait();

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::pair<std::shared_ptr<Waker>, int>> waiters_;
};

// Waiters of a condition guarded by the owner's mutex: register under that mutex after
// finding the condition false, and the side that changes the condition calls WakeAll (or
// WakeOne, when one waiter can use the change) under the same mutex, so no wake-up is lost.
// Not locked itself.
class WaitList {
 public:
  void Add(std::shared_ptr<Waker> w, int index) { waiters_.emplace_back(std::move(w), index); }
  void Remove(const Waker* w);
  void WakeAll();
  // Wakes the longest waiting one that is still asleep (a waiter whose task was cancelled
  // is already awake and is passed over) and drops it and those passed; false when none was.
  bool WakeOne();
  bool Empty() const { return waiters_.empty(); }

 private:
  std::vector<std::pair<std::shared_ptr<Waker>, int>> waiters_;
};

// A mutex that may be held across co_await. Lock order is first come, first served.
class AsyncMutex {
 public:
  // Waits for the lock; false (and not locked) when the awaiting task was cancelled first.
  boost::asio::awaitable<bool> Lock();
  // Takes the lock only when it is free and nobody waits for it; never suspends.
  bool TryLock();
  void Unlock();

  // Unlocks when it goes out of scope (also when the holding task is destroyed).
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->Unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

 private:
  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waker>> queue_;
};

// Waits until any of the signals is closed; returns its position, or kCanceled.
boost::asio::awaitable<int> WaitAny(std::vector<std::shared_ptr<Signal>> signals);

}  // namespace zelk::notify
