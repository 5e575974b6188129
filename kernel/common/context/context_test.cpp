#include "kernel/common/context/context.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/runtime/runtime.h"
#include "kernel/common/runtime/test_log.h"
#include "kernel/common/testing/run_task.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Context, DeadlineEndsWaitAndPropagatesToChildren) {
  testing::RunTask([]() -> asio::awaitable<void> {
    auto start = Clock::now();
    auto parent_pair = WithTimeout(Context::Background(), 20ms);
    Context parent = parent_pair.first;
    auto child_pair = WithCancel(parent);
    Context child = child_pair.first;
    co_await child.Wait();
    EXPECT_GE(Clock::now() - start, 20ms);
    CO_ASSERT_TRUE(child.Err());
    EXPECT_EQ(child.Err()->Message(), "context deadline exceeded");
    EXPECT_TRUE(parent.Done());
    child_pair.second();
    parent_pair.second();
  });
}

TEST(Context, AfterFuncStopTellsWhetherItRan) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  auto stop_early = ctx.AfterFunc([&] { ++runs; });
  EXPECT_TRUE(stop_early());
  auto stop_late = ctx.AfterFunc([&] { ++runs; });
  cancel();
  EXPECT_FALSE(stop_late());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ctx.Err()->Message(), "context canceled");
}

// An action that has begun on the ending thread holds what it captured until it returns;
// StopAndWait comes back only after that, so the stopper is then the captures' last owner.
TEST(Context, StopAndWaitReturnsOnceARunningActionHasLetGoOfItsCaptures) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered{false}, released{false};
  // Made in place: a copied temporary's destructor would set the flag before any wait.
  struct Capture {
    explicit Capture(std::atomic<bool>* r) : released(r) {}
    std::atomic<bool>* released;
    ~Capture() { released->store(true); }
  };
  auto capture = std::make_shared<Capture>(&released);
  auto stop = ctx.AfterFunc([&entered, capture] {
    entered.store(true);
    std::this_thread::sleep_for(200ms);
  });
  capture.reset();
  std::thread ender([&cancel] { cancel(); });
  while (!entered.load()) std::this_thread::yield();
  EXPECT_FALSE(stop.StopAndWait());
  EXPECT_TRUE(released.load());
  ender.join();
}

TEST(Context, StopAndWaitDoesNotWaitWhereNothingRuns) {
  // Not started: unregistered, as a plain stop.
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  EXPECT_TRUE(ctx.AfterFunc([&] { ++runs; }).StopAndWait());
  // The background context never runs its actions.
  EXPECT_TRUE(Context::Background().AfterFunc([&] { ++runs; }).StopAndWait());
  // From within the action itself, on the ending thread: it cannot wait for itself.
  AfterFuncStop self;
  bool stoppedInside = true;
  self = ctx.AfterFunc([&] {
    ++runs;
    stoppedInside = self.StopAndWait();
  });
  cancel();
  EXPECT_FALSE(stoppedInside);
  // Already finished: nothing to wait for.
  EXPECT_FALSE(self.StopAndWait());
  EXPECT_EQ(runs, 1);
}

// A guarded action is stopped on the scope's every way out: one not yet run never runs, and
// the scope ends only once one that began on the ending thread has let go of its captures.
TEST(Context, AnAfterFuncGuardStopsItsActionWhenTheScopeEnds) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  {
    const AfterFuncGuard guard(ctx.AfterFunc([&] { ++runs; }));
  }
  std::atomic<bool> entered{false}, released{false};
  // Made in place: a copied temporary's destructor would set the flag before any wait.
  struct Capture {
    explicit Capture(std::atomic<bool>* r) : released(r) {}
    std::atomic<bool>* released;
    ~Capture() { released->store(true); }
  };
  std::thread ender;
  {
    auto capture = std::make_shared<Capture>(&released);
    const AfterFuncGuard guard(ctx.AfterFunc([&entered, capture] {
      entered.store(true);
      std::this_thread::sleep_for(200ms);
    }));
    capture.reset();
    ender = std::thread([&cancel] { cancel(); });
    while (!entered.load()) std::this_thread::yield();
  }
  EXPECT_TRUE(released.load());
  ender.join();
  EXPECT_EQ(runs, 0);
}

TEST(Context, WaitLosesNoWakeUpOnManyThreads) {
  Runtime rt(4);
  rt.Start();
  std::atomic<int> woken{0};
  constexpr int kWaiters = 200;
  std::vector<CancelFunc> cancels;
  for (int i = 0; i < kWaiters; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancels.push_back(std::move(cancel));
    // No strand: waits and ends race freely across the pool's threads.
    asio::co_spawn(
        rt.Executor(),
        [](Context c, std::atomic<int>& n) -> asio::awaitable<void> {
          co_await c.Wait();
          ++n;
        }(ctx, woken),
        asio::detached);
  }
  for (auto& c : cancels) c();
  for (int i = 0; i < 300 && woken < kWaiters; ++i) std::this_thread::sleep_for(10ms);
  rt.Stop();
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(Context, RaceWithAnOperationUnregistersTheWait) {
  testing::RunTask([]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto pair = WithCancel(Context::Background());
    Context ctx = pair.first;
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    auto r = co_await (t.async_wait(asio::use_awaitable) || ctx.Wait());
    EXPECT_EQ(r.index(), 0u);  // the timer won; the wait was cancelled and unregistered
    pair.second();
  });
}

TEST(Context, TheHandleEndsItsContextWhenItGoesOutOfScope) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  Context dropped;
  { dropped = WithCancel(parent).first; }
  EXPECT_EQ(dropped.Err(), ErrCanceled());

  // Moved on, the handle keeps the context running until its new owner lets go.
  CancelFunc kept;
  Context running;
  {
    auto [c, cancel] = WithTimeout(parent, 1h);
    running = c;
    kept = std::move(cancel);
  }
  EXPECT_FALSE(running.Done());
  auto [other, cancel_other] = WithCancel(parent);
  kept = std::move(cancel_other);  // assigning over a handle ends the context it held
  EXPECT_TRUE(running.Done());
  EXPECT_FALSE(other.Done());
  cancel_parent();
  EXPECT_TRUE(other.Done());
}

TEST(Context, CauseTellsWhyItEnded) {
  const Error why("session stopped");
  struct Case {
    const char* name;
    std::function<Context()> ended;
    std::optional<Error> err, cause;
  };
  const Case cases[] = {
      {"a cause",
       [&] {
         auto [c, cancel] = WithCancelCause(Context::Background());
         cancel(why);
         cancel(Error("later"));  // the first cause stays
         return c;
       },
       ErrCanceled(), why},
      {"no cause",
       [] {
         auto [c, cancel] = WithCancelCause(Context::Background());
         cancel();
         return c;
       },
       ErrCanceled(), ErrCanceled()},
      {"the handle dropped", [] { return WithCancelCause(Context::Background()).first; }, ErrCanceled(), ErrCanceled()},
      {"the parent's cause",
       [&] {
         auto [p, cancel] = WithCancelCause(Context::Background());
         auto [c, unused] = WithCancel(p);
         auto [grandchild, unused2] = WithTimeout(c, 1h);
         cancel(why);
         return grandchild;
       },
       ErrCanceled(), why},
      {"a parent already ended",
       [&] {
         auto [p, cancel] = WithCancelCause(Context::Background());
         cancel(why);
         auto [c, unused] = WithCancel(p);
         return c;
       },
       ErrCanceled(), why},
      {"a deadline",
       [] {
         auto [c, cancel] = WithCancelCause(Context::Background());
         auto [d, unused] = WithDeadline(c, Clock::now() - 1s);
         while (!d.Done()) std::this_thread::sleep_for(1ms);
         cancel(Error("too late"));
         return d;
       },
       ErrDeadlineExceeded(), ErrDeadlineExceeded()},
      {"still running", [] { return Context::Background(); }, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = c.ended();
    EXPECT_EQ(ctx.Err(), c.err);
    EXPECT_EQ(ctx.Cause(), c.cause);
  }
}

TEST(Context, AnActionThatThrowsIsLoggedAndTheOthersStillRun) {
  testing::LogWatch watch;
  int ran = 0;
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx.AfterFunc([] { throw std::runtime_error("action fault"); });
    ctx.AfterFunc([&] { ++ran; });
    // Ended by the handle's destructor, which must not let the fault out.
  }
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(watch.SawError("[Runtime] context action failed: action fault"));
}

}  // namespace
}  // namespace zelk
