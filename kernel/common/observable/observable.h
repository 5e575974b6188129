// A generic fan-out: one background thread takes items from a source ring and hands each one
// to every subscriber's bounded queue, in publication order per subscriber.
//
// Nothing here waits on a consumer. Publishers push into the ring, which never blocks (a full
// ring refuses the item); the fan-out offers each item to every subscriber and a subscriber
// whose queue is full loses it, counted in Dropped(). One stalled subscriber so costs only its
// own events and never holds up the fan-out, the other subscribers or any publisher. The
// fan-out runs on a dedicated std::thread, off the I/O pool.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "kernel/common/cpus/cpus.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/observable/ring.h"

namespace zelk::observable {

// A blocking queue with Go channel semantics: capacity 0 is a hand-over (Send returns once a
// receiver has taken the item); Receive drains what is buffered after Close, then reports the
// end with nullopt.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room (and, unbuffered, for a receiver). False when the queue is closed.
  bool Send(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < std::max<size_t>(capacity_, 1); });
    if (closed_) return false;
    items_.push_back(std::move(item));
    const uint64_t ticket = ++sent_;
    not_empty_.notify_one();
    if (capacity_ == 0) taken_.wait(lock, [&] { return closed_ || received_ >= ticket; });
    return true;
  }

  // Never waits: false when the queue is full or closed.
  bool TrySend(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;  // a hand-over never has room
    items_.push_back(std::move(item));
    ++sent_;
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // nullopt when nothing arrived within the timeout or the queue ended; Closed() tells which.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return PopLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_.notify_all();
  }

  // True once closed and drained: no item will ever come.
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Cap() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    ++received_;
    not_full_.notify_one();
    if (capacity_ == 0) taken_.notify_all();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_, taken_;
  std::deque<T> items_;
  bool closed_ = false;
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
};

// The receiving end of one subscriber's queue; also the key it is registered under.
template <class T>
class Subscription {
 public:
  Subscription() = default;

  // A default-constructed subscription is an ended queue.
  std::optional<T> Receive() const { return chan_ ? chan_->Receive() : std::nullopt; }
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) const {
    return chan_ ? chan_->ReceiveFor(timeout) : std::nullopt;
  }
  std::optional<T> TryReceive() const { return chan_ ? chan_->TryReceive() : std::nullopt; }
  bool Closed() const { return chan_ ? chan_->Closed() : true; }
  size_t Len() const { return chan_ ? chan_->Len() : 0; }
  explicit operator bool() const { return chan_ != nullptr; }

  friend bool operator==(const Subscription& a, const Subscription& b) { return a.chan_ == b.chan_; }

 private:
  template <class>
  friend class Subscriber;
  template <class>
  friend class Observable;
  explicit Subscription(std::shared_ptr<Chan<T>> chan) : chan_(std::move(chan)) {}
  std::shared_ptr<Chan<T>> chan_;
};

inline constexpr size_t kSubscriberBuffer = 200;

template <class T>
class Subscriber {
 public:
  Subscriber() : buffer_(std::make_shared<Chan<T>>(kSubscriberBuffer)) {}

  // Never waits: false, and the item is lost to this subscriber, when its queue is full.
  bool Emit(T item) { return buffer_->TrySend(std::move(item)); }
  Subscription<T> Out() const { return Subscription<T>(buffer_); }
  void Close() {
    std::call_once(once_, [this] { buffer_->Close(); });
  }

 private:
  std::shared_ptr<Chan<T>> buffer_;
  std::once_flag once_;
};

inline Error ErrObservableClosed() { return Error("observable is closed", ErrorKind::kClosed); }

template <class T>
class Observable {
 public:
  // Starts the fan-out over the source; it runs until the source is closed and drained.
  explicit Observable(std::shared_ptr<Ring<T>> source)
      : iterable_(std::move(source)), stop_ch_(std::make_shared<Chan<bool>>(0)) {
    thread_ = std::thread([this] {
      RunOnProcessCpus();
      process();
    });
  }
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;
  // Ends the source and waits for the fan-out to finish delivering what it holds.
  ~Observable() {
    iterable_->Close();
    if (thread_.joinable()) thread_.join();
  }

  Result<Subscription<T>> Subscribe() {
    std::lock_guard lock(mux_);
    if (done_) return Fail(ErrObservableClosed());
    auto sub = std::make_unique<Subscriber<T>>();
    auto out = sub->Out();
    listener_.emplace(out.chan_.get(), std::move(sub));
    return out;
  }

  // Unknown or already removed subscriptions are ignored; true when this call removed it.
  bool UnSubscribe(const Subscription<T>& sub) {
    std::lock_guard lock(mux_);
    auto it = listener_.find(sub.chan_.get());
    if (it == listener_.end()) return false;
    it->second->Close();
    listener_.erase(it);
    return true;
  }

  // Items that subscribers lost to a full queue, over all subscribers since the start.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Closed when the observable has ended (its source closed and drained).
  const std::shared_ptr<Chan<bool>>& StopCh() const { return stop_ch_; }

 private:
  void process() {
    while (auto item = iterable_->Pop()) {
      std::lock_guard lock(mux_);
      uint64_t lost = 0;
      size_t left = listener_.size();
      for (auto& [key, sub] : listener_) {
        // The last subscriber takes the item itself: one copy fewer.
        const bool kept = --left == 0 ? sub->Emit(std::move(*item)) : sub->Emit(*item);
        lost += kept ? 0 : 1;
      }
      if (lost != 0) dropped_.fetch_add(lost, std::memory_order_relaxed);
    }
    close();
  }

  void close() {
    std::lock_guard lock(mux_);
    done_ = true;
    for (auto& [key, sub] : listener_) sub->Close();
    stop_ch_->Close();
  }

  std::shared_ptr<Ring<T>> iterable_;
  std::unordered_map<const Chan<T>*, std::unique_ptr<Subscriber<T>>> listener_;
  std::mutex mux_;
  bool done_ = false;
  std::shared_ptr<Chan<bool>> stop_ch_;
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

template <class T>
std::unique_ptr<Observable<T>> NewObservable(std::shared_ptr<Ring<T>> source) {
  return std::make_unique<Observable<T>>(std::move(source));
}

}  // namespace zelk::observable
