// Bounded retry of a failing dial: up to ten attempts, with exponential back-off from 10 ms
// to 1 s (factor 2, jitter) between them, all within the caller's context. Errors that no
// retry can cure (no address for the host, a loopback dial) end it at once.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"
#include "kernel/component/slowdown/slowdown.h"

namespace zelk::tunnel {

struct RetryPolicy {
  int Attempts = 10;
  std::chrono::nanoseconds MinBackoff = std::chrono::milliseconds(10);
  std::chrono::nanoseconds MaxBackoff = std::chrono::seconds(1);
};

// True when err is, or wraps, ErrIPNotFound, ErrIPVersion, ErrIPv6Disabled or
// ErrRejectLoopback.
bool shouldStopRetry(const Error& err);

// attempt(ctx) -> awaitable<Result<T>>; onFailure(const Error&) runs after every failed
// attempt. The result is the first success, or the last attempt's error (also when the
// context ends during a wait: the context's own error says less about why the dial failed).
template <class T, class Attempt, class OnFailure>
boost::asio::awaitable<Result<T>> retry(Context ctx, Attempt attempt, OnFailure onFailure, RetryPolicy policy = {}) {
  slowdown::SlowDown s;
  s.backoff().Min = policy.MinBackoff;
  s.backoff().Max = policy.MaxBackoff;
  std::optional<Error> last;
  const int attempts = policy.Attempts > 0 ? policy.Attempts : 1;
  for (int i = 0; i < attempts; ++i) {
    Result<T> r = co_await attempt(ctx);
    if (r) co_return r;
    onFailure(r.error());
    if (shouldStopRetry(r.error())) co_return r;
    last = std::move(r.error());
    if (auto waited = co_await s.Wait(ctx); !waited) break;
  }
  co_return Fail(std::move(*last));
}

}  // namespace zelk::tunnel
