#include "kernel/common/context/context.h"

#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/runtime/runtime.h"
#include "kernel/common/testing/run_task.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Context, DeadlineEndsWaitAndPropagatesToChildren) {
  testing::RunTask([]() -> asio::awaitable<void> {
    // Plain locals: GCC 12 mishandles structured bindings kept across co_await.
    auto parent_pair = WithTimeout(Context::Background(), 20ms);
    Context parent = parent_pair.first;
    auto child_pair = WithCancel(parent);
    Context child = child_pair.first;
    auto start = Clock::now();
    co_await child.Wait();
    EXPECT_GE(Clock::now() - start, 15ms);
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

TEST(Context, WaitLosesNoWakeUpOnManyThreads) {
  Runtime rt(4);
  rt.Start();
  std::atomic<int> woken{0};
  constexpr int kWaiters = 200;
  std::vector<CancelFunc> cancels;
  for (int i = 0; i < kWaiters; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancels.push_back(cancel);
    // No strand: waits and ends race freely across the pool's threads.
    asio::co_spawn(rt.Executor(), [](Context c, std::atomic<int>& n) -> asio::awaitable<void> {
      co_await c.Wait();
      ++n;
    }(ctx, woken), asio::detached);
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

}  // namespace
}  // namespace zelk
