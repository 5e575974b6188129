// Delays further attempts of an operation that keeps failing. Backoff hands out exponentially
// growing delays with optional jitter; SlowDown counts consecutive failures and, once they
// pile up, makes each further attempt wait for the back-off first. Lock-free: one SlowDown
// may be shared by every task that dials the same peer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"

namespace zelk::slowdown {

using std::chrono::nanoseconds;

class Backoff {
 public:
  Backoff() = default;
  Backoff(double factor, bool jitter, nanoseconds min, nanoseconds max)
      : Factor(factor), Jitter(jitter), Min(min), Max(max) {}
  // The attempt counter is shared state; Copy takes the settings only.
  Backoff(const Backoff&) = delete;
  Backoff& operator=(const Backoff&) = delete;

  // Settings; zero or negative means the default (2, no jitter, 100 ms, 10 s).
  double Factor = 0;
  bool Jitter = false;
  nanoseconds Min{0};
  nanoseconds Max{0};

  // The delay for attempt n; reads only the settings.
  nanoseconds ForAttempt(double n) const;
  // The delay of the current attempt; concurrent callers get consecutive attempts.
  nanoseconds Duration();
  void Reset() { attempt_.store(0); }
  void AddAttempt() { attempt_.fetch_add(1); }
  double Attempt() const { return static_cast<double>(attempt_.load()); }
  // Same settings, attempt 0.
  Backoff Copy() const { return Backoff(Factor, Jitter, Min, Max); }

 private:
  std::atomic<uint64_t> attempt_{0};
};

class SlowDown {
 public:
  // 10 ms to 1 s, factor 2, with jitter: the settings of every slow-down in the kernel.
  SlowDown() : backoff_(2, true, std::chrono::milliseconds(10), std::chrono::seconds(1)) {}
  SlowDown(const SlowDown&) = delete;
  SlowDown& operator=(const SlowDown&) = delete;

  // Waits for the next back-off delay, or until ctx ends (its error is returned then; an
  // already ended context returns at once, the attempt still counted).
  boost::asio::awaitable<Result<void>> Wait(const Context& ctx);

  // Failures before attempts start to wait.
  static constexpr int64_t kFreeFailures = 10;

  int64_t ErrTimes() const { return err_times_.load(); }
  Backoff& backoff() { return backoff_; }

 private:
  template <class F>
  friend auto Do(SlowDown& s, const Context& ctx, F dial)
      -> boost::asio::awaitable<typename std::invoke_result_t<F>::value_type>;

  std::atomic<int64_t> err_times_{0};
  Backoff backoff_;
};

inline std::shared_ptr<SlowDown> New() { return std::make_shared<SlowDown>(); }

// Runs one dial under the slow-down: after more than ten consecutive failures each attempt
// first waits (an ended context returns its error without dialling); a success clears the
// count and the back-off. `dial` is a callable returning an awaitable Result<T>.
template <class F>
auto Do(SlowDown& s, const Context& ctx, F dial)
    -> boost::asio::awaitable<typename std::invoke_result_t<F>::value_type> {
  using R = typename std::invoke_result_t<F>::value_type;
  if (s.err_times_.load() > SlowDown::kFreeFailures) {
    auto waited = co_await s.Wait(ctx);
    if (!waited) co_return R(std::unexpect, std::move(waited.error()));
  }
  R result = co_await dial();
  if (!result) {
    s.err_times_.fetch_add(1);
  } else {
    s.err_times_.store(0);
    s.backoff_.Reset();
  }
  co_return result;
}

}  // namespace zelk::slowdown
