/*
 * Hands permits to coroutines. An acquirer takes a free permit or queues a waiter and sleeps on
 * its timer; a release gives its permit to the front waiter, if there is one, and cancels that
 * timer. One mutex guards count, queue and grants, and is released before each suspension.
 */
#include "kernel/common/runtime/semaphore.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk {

struct AsyncSemaphore::Waiter {
  explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex) {}
  boost::asio::steady_timer timer;
  bool granted = false;  // guarded by the semaphore's mutex
};

bool AsyncSemaphore::TryAcquire() {
  std::lock_guard lock(mu_);
  if (permits_ == 0 || !waiters_.empty()) return false;
  --permits_;
  return true;
}

size_t AsyncSemaphore::Available() const {
  std::lock_guard lock(mu_);
  return permits_;
}

void AsyncSemaphore::Release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      ++permits_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  // Cancelled on the waiter's own executor because a timer is not thread-safe; the captured
  // pointer keeps it alive if the waiter has already returned.
  boost::asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

boost::asio::awaitable<void> AsyncSemaphore::Acquire() { co_await AcquireUntil(TimePoint::max()); }

boost::asio::awaitable<bool> AsyncSemaphore::AcquireUntil(TimePoint deadline) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto w = std::make_shared<Waiter>(ex);
  {
    std::lock_guard lock(mu_);
    if (permits_ > 0 && waiters_.empty()) {
      --permits_;
      co_return true;
    }
    waiters_.push_back(w);
    w->timer.expires_at(deadline);
  }
  for (;;) {
    co_await w->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(mu_);
    // Tested before the deadline, so a permit granted just as time runs out is not lost.
    if (w->granted) co_return true;
    if (Clock::now() >= deadline) {
      // Not granted means still queued, since Release pops and grants under one lock.
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
      co_return false;
    }
    // Woken early by something else: keep waiting.
  }
}

boost::asio::awaitable<AsyncLockGuard> ScopedLock(AsyncMutex& mu) {
  co_await mu.Lock();
  co_return AsyncLockGuard(&mu);
}

}  // namespace zelk
