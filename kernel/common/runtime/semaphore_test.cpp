/*
 * Exercises the semaphore from strands on several I/O threads and from a single task. The first
 * test records how many tasks hold permits at once; the second lets an acquire time out and checks
 * that the permit released afterwards can still be taken.
 */
#include "kernel/common/runtime/semaphore.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/runtime/runtime.h"
#include "kernel/common/testing/run_task.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(AsyncSemaphore, BoundsConcurrencyAcrossThreads) {
  Runtime rt(4);
  rt.Start();
  AsyncSemaphore sem(3);
  std::atomic<int> inside{0}, peak{0}, done{0};
  constexpr int kTasks = 40;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        rt.MakeStrand(),
        [&]() -> asio::awaitable<void> {
          co_await sem.Acquire();
          int now = ++inside;
          int p = peak.load();
          // A failed exchange reloads p, so the loop ends once peak is at least now.
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
          co_await t.async_wait(asio::use_awaitable);
          --inside;
          sem.Release();
          ++done;
        },
        asio::detached);
  }
  // Gives up after about 5 s (500 x 10 ms), so a lost wakeup fails the test instead of hanging it.
  for (int i = 0; i < 500 && done < kTasks; ++i) std::this_thread::sleep_for(10ms);
  rt.Stop();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(peak.load(), 3);
  EXPECT_EQ(sem.Available(), 3u);
}

TEST(AsyncSemaphore, AcquireUntilTimesOutAndLeavesNoWaiterBehind) {
  testing::RunTask([]() -> asio::awaitable<void> {
    AsyncSemaphore sem(1);
    co_await sem.Acquire();
    auto start = Clock::now();
    // The task already holds the only permit, so this can end only by the deadline.
    EXPECT_FALSE(co_await sem.AcquireUntil(Clock::now() + 30ms));
    EXPECT_GE(Clock::now() - start, 25ms);
    sem.Release();  // goes back to the pool, not to the timed-out waiter
    EXPECT_EQ(sem.Available(), 1u);
    EXPECT_TRUE(co_await sem.AcquireUntil(Clock::now() + 30ms));
  });
}

}  // namespace
}  // namespace zelk
