/*
 * Computes exponential back-off delays and suspends a coroutine for them. Wait draws the next
 * delay, then races a timer against the end of the context, and a context error takes precedence
 * over the timer's result.
 */
#include "kernel/component/slowdown/slowdown.h"

#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/context/end_post.h"
#include "kernel/common/utils/random.h"

namespace zelk::slowdown {

nanoseconds Backoff::ForAttempt(double n) const {
  const nanoseconds min = Min.count() <= 0 ? std::chrono::milliseconds(100) : Min;
  const nanoseconds max = Max.count() <= 0 ? std::chrono::seconds(10) : Max;
  if (min >= max) return max;
  const double factor = Factor <= 0 ? 2 : Factor;
  const double minf = static_cast<double>(min.count());
  double d = minf * std::pow(factor, n);
  // Draws between the minimum and the computed delay: with 10 ms and factor 2, attempt 3 gives 10
  // to 80 ms.
  if (Jitter) d = utils::FastRandomUnit() * (d - minf) + minf;
  // 2^63: anything from here on (and NaN) does not fit a signed 64-bit count.
  if (!(d < 0x1.0p63)) return max;
  const nanoseconds dur(static_cast<int64_t>(d));
  if (dur < min) return min;
  if (dur > max) return max;
  return dur;
}

nanoseconds Backoff::Duration() {
  // fetch_add returns the value before the increment, so the first delay is that of attempt 0.
  const uint64_t n = attempt_.fetch_add(1);
  return ForAttempt(static_cast<double>(n));
}

boost::asio::awaitable<Result<void>> SlowDown::Wait(const Context& ctx) {
  const nanoseconds delay = backoff_.Duration();
  if (auto err = ctx.Err()) co_return Fail(*err);
  auto ex = co_await boost::asio::this_coro::executor;
  // Shared with the context's end, which cancels it on this task's executor.
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, delay);
  EndPost stop(ctx, ex, [timer] { timer->cancel(); });
  auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  stop.Stop();
  // Asked before ec, because the context's end also shows up as a cancelled timer.
  if (auto err = ctx.Err()) co_return Fail(*err);
  if (ec) co_return Fail(ErrCanceled());  // the waiting task itself was cancelled
  co_return Result<void>{};
}

}  // namespace zelk::slowdown
