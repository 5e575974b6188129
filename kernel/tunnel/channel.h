// A bounded queue between tasks that never blocks its producers: TrySend drops when the
// queue is full or closed (a slow consumer must never stall the inbound that feeds it), and
// Receive suspends the consumer until an item or the close arrives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/common/net/notify/notify.h"

namespace zelk::tunnel {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False, and v left with the caller, when the queue is full or closed.
  bool TrySend(T& v) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    // One item is one consumer's: the others would only wake to find the queue empty.
    waiters_.WakeOne();
    return true;
  }

  // The next item; none once the queue is closed (or the awaiting task is cancelled).
  boost::asio::awaitable<std::optional<T>> Receive() {
    for (;;) {
      auto w = notify::Waker::Make();
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          std::optional<T> v(std::move(items_.front()));
          items_.pop_front();
          co_return v;
        }
        if (closed_) co_return std::nullopt;
        waiters_.Add(w, 0);
      }
      const int index = co_await w->Wait();
      {
        std::lock_guard lock(mu_);
        waiters_.Remove(w.get());
      }
      if (index == notify::kCanceled) co_return std::nullopt;
    }
  }

  // Moves up to `max` queued items to the end of `out` without waiting; how many.
  size_t TakeWaiting(std::vector<T>& out, size_t max) {
    std::lock_guard lock(mu_);
    const size_t n = std::min(max, items_.size());
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    return n;
  }

  // Refuses further items, wakes the consumers and hands back what was still queued.
  std::deque<T> Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiters_.WakeAll();
    return std::exchange(items_, {});
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::deque<T> items_;
  notify::WaitList waiters_;
};

}  // namespace zelk::tunnel
