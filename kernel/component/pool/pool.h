// A bounded pool of idle values, safe for concurrent use: Put stores a value with the time it
// went idle (or evicts it when the pool is full), GetContext takes the oldest idle value that
// is not older than the maximum age (evicting the stale ones it passes) or makes a new one with
// the factory. Neither waits for another caller. Values still idle when the pool goes away are
// evicted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/runtime/timer.h"

namespace zelk::pool {

template <class T>
class Pool {
 public:
  using Factory = std::function<boost::asio::awaitable<Result<T>>(Context)>;
  struct Options {
    size_t size = 10;
    int64_t max_age_ms = 0;  // 0: no limit; a negative limit lets no idle value through
    std::function<void(T&)> evict;
    std::function<TimePoint()> now = [] { return Clock::now(); };
  };
  using Option = std::function<void(Options&)>;

  Pool(Factory factory, Options options) : factory_(std::move(factory)), options_(std::move(options)) {}
  ~Pool() {
    std::deque<Entry> left;
    {
      std::lock_guard lock(mu_);
      left.swap(idle_);
    }
    for (auto& e : left) Evict(e.value);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Coroutine: the factory may outlive this call's caller only through its own captures, so
  // the pool must outlive the call.
  boost::asio::awaitable<Result<T>> GetContext(Context ctx) {
    if (auto v = TakeIdle()) co_return std::move(*v);
    co_return co_await factory_(std::move(ctx));
  }

  // GetContext with a context that never ends.
  boost::asio::awaitable<Result<T>> Get() { return GetContext(Context::Background()); }

  void Put(T value) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < options_.size) {
        idle_.push_back(Entry{std::move(value), options_.now()});
        return;
      }
    }
    Evict(value);
  }

  size_t IdleCount() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  struct Entry {
    T value;
    TimePoint since;
  };

  std::optional<T> TakeIdle() {
    std::vector<T> stale;
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      TimePoint now = options_.now();
      while (!idle_.empty()) {
        Entry e = std::move(idle_.front());
        idle_.pop_front();
        auto idle_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - e.since).count();
        if (options_.max_age_ms != 0 && idle_ms > options_.max_age_ms) {
          stale.push_back(std::move(e.value));
          continue;
        }
        out.emplace(std::move(e.value));
        break;
      }
    }
    for (auto& v : stale) Evict(v);
    return out;
  }

  void Evict(T& v) {
    if (options_.evict) options_.evict(v);
  }

  Factory factory_;
  Options options_;
  mutable std::mutex mu_;
  std::deque<Entry> idle_;
};

template <class T>
typename Pool<T>::Option WithSize(size_t n) {
  return [n](typename Pool<T>::Options& o) { o.size = n; };
}
template <class T>
typename Pool<T>::Option WithAge(int64_t ms) {
  return [ms](typename Pool<T>::Options& o) { o.max_age_ms = ms; };
}
template <class T>
typename Pool<T>::Option WithEvict(std::function<void(T&)> evict) {
  return [evict = std::move(evict)](typename Pool<T>::Options& o) { o.evict = evict; };
}
template <class T>
typename Pool<T>::Option WithClock(std::function<TimePoint()> now) {
  return [now = std::move(now)](typename Pool<T>::Options& o) { o.now = now; };
}

// A pool of up to 10 idle values unless the options say otherwise.
template <class T>
std::unique_ptr<Pool<T>> New(typename Pool<T>::Factory factory, std::vector<typename Pool<T>::Option> options = {}) {
  typename Pool<T>::Options o;
  for (auto& opt : options) opt(o);
  return std::make_unique<Pool<T>>(std::move(factory), std::move(o));
}

}  // namespace zelk::pool
