#include "kernel/common/net/notify/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/runtime/loop_end.h"
#include "kernel/common/testing/held_post.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::notify {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
template <class T>
using Task = asio::awaitable<T>;

Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Waker, FirstWakeWinsAndWakesFromAnotherThread) {
  int got = testing::RunTask([]() -> Task<int> {
    auto w = Waker::Make();
    // Only a foreign thread can wake it: the task must keep the io_context alive meanwhile.
    std::thread t([w] {
      std::this_thread::sleep_for(20ms);
      w->Wake(7);
      w->Wake(9);
    });
    int i = co_await w->Wait();
    t.join();
    co_return i;
  });
  EXPECT_EQ(got, 7);
}

// The owner of an io_context may destroy it as soon as the woken task has run: the waking
// thread must not touch the io_context or the task's strand after its post.
TEST(Waker, OwnerMayDestroyTheContextOnceTheWokenTaskRan) {
  for (int round = 0; round < 300; ++round) {
    auto io = std::make_unique<asio::io_context>(1);
    auto w = Waker::Make();
    std::promise<int> woke;
    std::promise<void> waiting;
    {
      auto strand = asio::make_strand(*io);
      asio::co_spawn(
          strand, [w, &woke]() -> Task<void> { woke.set_value(co_await w->Wait()); }, asio::detached);
      // Queued behind the task's first step, which is where it starts to wait.
      asio::post(strand, [&waiting] { waiting.set_value(); });
    }
    std::thread runner([&] {
      auto guard = asio::make_work_guard(*io);
      io->run();
    });
    waiting.get_future().wait();
    std::thread waker([w] { w->Wake(7); });
    ASSERT_EQ(woke.get_future().get(), 7);
    io->stop();
    runner.join();
    io.reset();
    waker.join();
  }
}

// A wait that a loop's end action wakes may also be woken by another thread at the same time.
// When the other thread wins, the end action's wake loses and the loop goes on to be
// destroyed: the winner's post into that loop must be done by then. Each round holds the
// winner in its post until the loop's end action has woken the wait and the loop is gone (or
// a bound has passed, when the losing wake waits for the winner's post as it should); the
// sanitizers judge what the post touched of the loop.
TEST(Waker, AWakeThatWinsOverTheLoopsEndIsDoneBeforeTheLoopGoes) {
  for (int round = 0; round < 10; ++round) {
    testing::HeldPost held;
    auto io = std::make_unique<asio::io_context>(1);
    auto closed = Signal::Make();
    bool waiting = false;
    asio::co_spawn(
        testing::HoldingExecutor(asio::make_strand(*io), held),
        [&]() -> Task<void> {
          auto ended = Signal::Make();
          LoopEndAction onLoopEnd(co_await asio::this_coro::executor, [ended, &held] {
            held.loopEnding.store(true, std::memory_order_relaxed);
            ended->Close();
          });
          waiting = true;
          (void)co_await WaitAny({closed, ended});
        },
        asio::detached);
    io->poll();
    ASSERT_TRUE(waiting);
    std::thread waker([closed] {
      testing::HeldPost::HoldThisThreadAfter(0);
      closed->Close();
    });
    while (!held.holding.load(std::memory_order_relaxed)) std::this_thread::sleep_for(50us);
    io.reset();
    held.loopGone.store(true, std::memory_order_relaxed);
    waker.join();
  }
}

TEST(Waker, WokenBeforeWaitReturnsAtOnce) {
  int got = testing::RunTask([]() -> Task<int> {
    auto w = Waker::Make();
    EXPECT_TRUE(w->Wake(3));
    EXPECT_FALSE(w->Wake(4));
    co_return co_await w->Wait();
  });
  EXPECT_EQ(got, 3);
}

TEST(Waker, CancellationOfTheWaitingTaskReportsCanceled) {
  using namespace asio::experimental::awaitable_operators;
  auto got = testing::RunTask([]() -> Task<int> {
    auto w = Waker::Make();
    auto r = co_await (w->Wait() || Sleep(10ms));
    co_return r.index() == 1 ? (w->Wake(1) ? 1 : 0) : -2;
  });
  // The losing Wait was cancelled and woken with kCanceled, so a later Wake loses.
  EXPECT_EQ(got, 0);
}

TEST(Signal, CloseWakesEverySubscriberAndStaysClosed) {
  testing::RunTask([]() -> Task<void> {
    auto s = Signal::Make();
    auto ex = co_await asio::this_coro::executor;
    auto woken = std::make_shared<int>(0);
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          ex,
          [](std::shared_ptr<Signal> s, std::shared_ptr<int> n) -> Task<void> {
            if (co_await s->Wait()) ++*n;
          }(s, woken),
          asio::detached);
    }
    co_await Sleep(5ms);
    EXPECT_EQ(*woken, 0);
    s->Close();
    s->Close();
    co_await Sleep(5ms);
    EXPECT_EQ(*woken, 3);
    EXPECT_TRUE(co_await s->Wait());
    std::vector<std::shared_ptr<Signal>> both{Signal::Make(), s};
    int which = co_await WaitAny(both);
    EXPECT_EQ(which, 1);
  });
}

TEST(WaitList, WakeOneWakesTheLongestWaitingSleeperAndPassesOverOnesAlreadyAwake) {
  WaitList list;
  auto cancelled = Waker::Make();
  auto first = Waker::Make();
  auto second = Waker::Make();
  ASSERT_TRUE(cancelled->Wake(kCanceled));
  list.Add(cancelled, 0);
  list.Add(first, 1);
  list.Add(second, 2);
  EXPECT_TRUE(list.WakeOne());
  EXPECT_TRUE(first->Woken());
  EXPECT_FALSE(second->Woken());
  EXPECT_TRUE(list.WakeOne());
  EXPECT_TRUE(second->Woken());
  EXPECT_TRUE(list.Empty());
  EXPECT_FALSE(list.WakeOne());
  // Only waiters already awake: none is woken, and the list lets them go.
  list.Add(cancelled, 0);
  EXPECT_FALSE(list.WakeOne());
  EXPECT_TRUE(list.Empty());
}

TEST(AsyncMutex, SerialisesHoldersAcrossSuspension) {
  testing::RunTask([]() -> Task<void> {
    AsyncMutex mu;
    auto ex = co_await asio::this_coro::executor;
    auto inside = std::make_shared<int>(0);
    auto max_inside = std::make_shared<int>(0);
    auto done = std::make_shared<int>(0);
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(
          ex,
          [&mu, inside, max_inside, done]() -> Task<void> {
            EXPECT_TRUE(co_await mu.Lock());
            AsyncMutex::Guard g(&mu);
            *max_inside = std::max(*max_inside, ++*inside);
            co_await Sleep(2ms);
            --*inside;
            ++*done;
          },
          asio::detached);
    }
    while (*done < 4) co_await Sleep(2ms);
    EXPECT_EQ(*max_inside, 1);
    EXPECT_TRUE(co_await mu.Lock());  // free again
    mu.Unlock();
  });
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndSucceedsOnceFree) {
  testing::RunTask([]() -> Task<void> {
    AsyncMutex mu;
    EXPECT_TRUE(co_await mu.Lock());
    EXPECT_FALSE(mu.TryLock());
    mu.Unlock();
    EXPECT_TRUE(mu.TryLock());
    EXPECT_FALSE(mu.TryLock());
    mu.Unlock();
    EXPECT_TRUE(co_await mu.Lock());  // not left locked by the failed attempts
    mu.Unlock();
  });
}

}  // namespace
}  // namespace zelk::notify
