// Awaitable counting semaphore and mutex: a task waits for a permit without blocking its I/O
// thread, so a lock may be held across co_await (one frame on the IPC wire at a time, at most
// N concurrent delay tests). Waiters are served first come, first served.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "kernel/common/runtime/timer.h"

namespace zelk {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(size_t permits) : permits_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  boost::asio::awaitable<void> Acquire();
  // Waits at most until `deadline`; false when no permit came in time.
  boost::asio::awaitable<bool> AcquireUntil(TimePoint deadline);
  bool TryAcquire();
  void Release();
  size_t Available() const;

  struct Waiter;

 private:
  mutable std::mutex mu_;
  size_t permits_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

class AsyncMutex {
 public:
  boost::asio::awaitable<void> Lock() { return sem_.Acquire(); }
  bool TryLock() { return sem_.TryAcquire(); }
  void Unlock() { sem_.Release(); }

 private:
  AsyncSemaphore sem_{1};
};

// Holds an AsyncMutex until the end of a scope: `auto guard = co_await ScopedLock(mu);`.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex* mu) : mu_(mu) {}
  AsyncLockGuard(AsyncLockGuard&& o) noexcept : mu_(o.mu_) { o.mu_ = nullptr; }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() {
    if (mu_) mu_->Unlock();
  }

 private:
  AsyncMutex* mu_;
};

boost::asio::awaitable<AsyncLockGuard> ScopedLock(AsyncMutex& mu);

}  // namespace zelk
