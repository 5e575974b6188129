#include "kernel/hub/web/ticker.h"

#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/runtime/loop_end.h"
#include "kernel/common/runtime/post_from_outside.h"

namespace zelk::web {

namespace asio = boost::asio;

struct Ticker::Impl {
  Context ctx;
  Duration period;
  std::optional<TimePoint> next;
};

Ticker::Ticker(Context ctx, Duration period) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = std::move(ctx);
  impl_->period = period;
}

Ticker::~Ticker() = default;

Task<bool> Ticker::Next() {
  auto& d = *impl_;
  if (d.ctx.Done()) co_return false;
  d.next = d.next ? *d.next + d.period : Clock::now() + d.period;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, *d.next);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // The context ends the wait early; the timer is touched only on this task's executor.
  const auto stop = d.ctx.AfterFunc([ex, t = &timer, cancelled] {
    PostReleasingWork(ex, [t, cancelled] {
      if (!cancelled->load()) t->cancel();
    });
  });
  // The action holds this loop's executor: it leaves the context with this frame, also when
  // the loop destroys the frame mid-wait, and before that, as the loop begins to shut down, so
  // that a context ending on another thread posts neither into a loop that is gone nor into
  // one that is letting go of its handlers (it posts through the loop's own queue, which
  // shuts down after the loop-end actions have run; a strand may shut down before them).
  AfterFuncGuard unregister(stop);
  LoopEndAction onLoopEnd(ex, [stop] { stop.StopAndWait(); });
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  cancelled->store(true);
  unregister();
  co_return !d.ctx.Done();
}

struct Wakeup::Impl {
  std::mutex mu;
  bool pending = false;
  asio::steady_timer* waiter = nullptr;
  std::optional<asio::any_io_executor> ex;

  // The wait is over or its loop is ending: a Wake from now on reaches nothing of that loop.
  void Forget() {
    std::lock_guard lock(mu);
    waiter = nullptr;
    ex.reset();
  }
};

Wakeup::Wakeup() : impl_(std::make_shared<Impl>()) {}
Wakeup::~Wakeup() = default;

void Wakeup::Wake() {
  std::lock_guard lock(impl_->mu);
  impl_->pending = true;
  if (impl_->waiter) {
    // Through the loop's own queue, which shuts down last: a strand of the loop may shut down
    // before the loop-end action below forgets the wait.
    PostReleasingWork(*impl_->ex, [impl = impl_] {
      std::lock_guard lock(impl->mu);
      if (impl->waiter) impl->waiter->cancel();
    });
  }
}

Task<void> Wakeup::Wait() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, TimePoint::max());
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->pending) {
      impl_->pending = false;
      co_return;
    }
    impl_->waiter = &timer;
    impl_->ex = ex;
  }
  // Also when the loop goes first and destroys this frame mid-wait: a later Wake from another
  // thread must find neither the freed timer nor the loop's executor, and the executor (a strand
  // of that loop) must not outlive its loop in a Wakeup that another thread drops last.
  struct Forget {
    Impl& impl;
    ~Forget() { impl.Forget(); }
  } forget{*impl_};
  // And as the loop begins to shut down, before its own queue does (Wake goes through it): a
  // Wake then would post into the queue while it lets go of its handlers, which Asio does not
  // guard.
  LoopEndAction onLoopEnd(ex, [impl = impl_] { impl->Forget(); });
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(impl_->mu);
  impl_->pending = false;
}

}  // namespace zelk::web
