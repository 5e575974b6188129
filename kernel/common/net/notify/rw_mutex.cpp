#include "kernel/common/net/notify/rw_mutex.h"

#include <algorithm>

namespace zelk::notify {

namespace asio = boost::asio;

// The waker is made only once the fast path fails: an uncontended lock allocates nothing.
asio::awaitable<bool> AsyncRWMutex::Lock() {
  std::shared_ptr<Waker> w;
  {
    std::lock_guard lock(mu_);
    if (!writer_ && readers_ == 0 && queue_.empty()) {
      writer_ = true;
      co_return true;
    }
    w = Waker::Make();
    queue_.push_back({w, true});
  }
  co_return co_await Wait(std::move(w));
}

asio::awaitable<bool> AsyncRWMutex::LockShared() {
  std::shared_ptr<Waker> w;
  {
    std::lock_guard lock(mu_);
    if (!writer_ && queue_.empty()) {
      ++readers_;
      co_return true;
    }
    w = Waker::Make();
    queue_.push_back({w, false});
  }
  co_return co_await Wait(std::move(w));
}

asio::awaitable<bool> AsyncRWMutex::Wait(std::shared_ptr<Waker> w) {
  const int index = co_await w->Wait();
  if (index != kCanceled) co_return true;  // the lock was handed over to us
  std::lock_guard lock(mu_);
  std::erase_if(queue_, [&](const Waiter& q) { return q.waker == w; });
  // A writer that left the head of the queue may let the readers behind it in.
  GrantLocked();
  co_return false;
}

void AsyncRWMutex::Unlock() {
  std::lock_guard lock(mu_);
  writer_ = false;
  GrantLocked();
}

void AsyncRWMutex::UnlockShared() {
  std::lock_guard lock(mu_);
  --readers_;
  GrantLocked();
}

void AsyncRWMutex::GrantLocked() {
  while (!queue_.empty() && !writer_) {
    Waiter& next = queue_.front();
    if (next.writer && readers_ > 0) return;
    const bool writer = next.writer;
    auto waker = std::move(next.waker);
    queue_.pop_front();
    // A waiter cancelled meanwhile lost its race; the lock goes to the next one.
    if (!waker->Wake(0)) continue;
    if (writer) {
      writer_ = true;
      return;
    }
    ++readers_;
  }
}

}  // namespace zelk::notify
