/*
 * A one-shot gate whose waiting side is built on demand: the first task that waits makes a
 * cancellable Context, and releasing the gate cancels it.
 */
#include "kernel/common/singleflight/latch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/stacktrace.hpp>

namespace zelk::singleflight {

void Latch::Release() {
  CancelFunc release;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    // Moved out under the lock and called after it, so the cancel and whatever it wakes run
    // without mu_ held.
    release = std::move(release_);
  }
  release();
}

bool Latch::Released() const {
  std::lock_guard lock(mu_);
  return done_;
}

boost::asio::awaitable<void> Latch::AsyncWait() const {
  Context ctx;
  {
    std::lock_guard lock(mu_);
    if (done_) co_return;
    if (!ctx_) {
      auto [c, cancel] = WithCancel(Context::Background());
      ctx_ = c;
      release_ = std::move(cancel);
    }
    // Copied under the lock, so the wait below needs no mutex while the task is suspended.
    ctx = *ctx_;
  }
  co_await ctx.Wait();
}

Error CaptureFault(std::exception_ptr e) {
  // Skip this function's own frame: the stack starts at the code that ran the function.
  const auto stack = boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 64));
  return ErrorFromException(e, "\n" + stack);
}

void Spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(ex, std::move(task), boost::asio::detached);
}

}  // namespace zelk::singleflight
