// A read-write lock that may be held across co_await: any number of readers or one writer.
// Waiters are served in arrival order, so a writer is not starved by a stream of readers: a
// reader that comes after a waiting writer waits behind it.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "kernel/common/net/notify/notify.h"

namespace zelk::notify {

class AsyncRWMutex {
 public:
  // Each waits for its lock; false (and not locked) when the awaiting task was cancelled first.
  boost::asio::awaitable<bool> Lock();
  boost::asio::awaitable<bool> LockShared();
  void Unlock();
  void UnlockShared();

  // Releases its lock at the end of the scope (also when the holding task is destroyed).
  class Guard {
   public:
    Guard() = default;
    Guard(AsyncRWMutex* m, bool shared) : m_(m), shared_(shared) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), shared_(o.shared_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { Release(); }
    void Release() {
      if (auto* m = std::exchange(m_, nullptr)) shared_ ? m->UnlockShared() : m->Unlock();
    }

   private:
    AsyncRWMutex* m_ = nullptr;
    bool shared_ = false;
  };

 private:
  struct Waiter {
    std::shared_ptr<Waker> waker;
    bool writer = false;
  };
  boost::asio::awaitable<bool> Wait(std::shared_ptr<Waker> w);
  // Hands the lock to the waiters at the head of the queue that can have it now.
  void GrantLocked();

  std::mutex mu_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> queue_;
};

}  // namespace zelk::notify
