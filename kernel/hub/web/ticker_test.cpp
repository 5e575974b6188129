// A stream's waits, its wake-up and its ticker, end from threads that outlive the event loop
// of the wait (a logs stream's forwarder, a request's context), after that loop went or as it
// goes.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "kernel/common/runtime/loop_end.h"
#include "kernel/common/testing/held_post.h"
#include "kernel/hub/web/ticker.h"

namespace zelk::web {
namespace {

using namespace std::chrono_literals;

// A loop whose loop-end actions came before its strands: these then shut down before the
// actions run, as the loop is destroyed.
std::unique_ptr<boost::asio::io_context> LoopWithEndActionsFirst() {
  auto io = std::make_unique<boost::asio::io_context>();
  LoopEndAction(io->get_executor(), [] {});
  return io;
}

// A loop whose timers and loop-end actions came before its strands, as on a loop that served
// sockets before its first strand: as it is destroyed its strands shut down first, then the
// actions run, and only then do the timers let go of the tasks that wait on them.
std::unique_ptr<boost::asio::io_context> LoopWithTimersAndEndActionsFirst() {
  auto io = std::make_unique<boost::asio::io_context>();
  boost::asio::steady_timer timers(*io);
  LoopEndAction(io->get_executor(), [] {});
  return io;
}

// The wait on a strand of a loop that is destroyed mid-wait, and the waiting frame with it.
void WaitOnALoopThatGoes(const std::function<Task<void>()>& wait) {
  boost::asio::io_context io;
  bool waiting = false;
  boost::asio::co_spawn(
      boost::asio::make_strand(io),
      [&]() -> Task<void> {
        waiting = true;
        co_await wait();
        ADD_FAILURE() << "a wait of a loop that went came back";
      },
      boost::asio::detached);
  io.poll();
  ASSERT_TRUE(waiting);
}

TEST(WakeupTest, AWakeAfterTheLoopWentWithAWaitReachesNothingOfThatLoop) {
  Wakeup wake;
  WaitOnALoopThatGoes([&] { return wake.Wait(); });
  std::thread([&] { wake.Wake(); }).join();
}

TEST(WakeupTest, AWakeupDroppedAfterTheLoopOfItsWaitsHoldsNothingOfThatLoop) {
  auto wake = std::make_unique<Wakeup>();
  {
    boost::asio::io_context io;
    bool woken = false;
    boost::asio::co_spawn(
        boost::asio::make_strand(io),
        [&]() -> Task<void> {
          co_await wake->Wait();
          woken = true;
        },
        boost::asio::detached);
    io.poll();
    wake->Wake();
    io.run();
    ASSERT_TRUE(woken);
  }
  // The last owner is a forwarding thread that ends after the loop.
  std::thread([&] { wake.reset(); }).join();
}

// Wakes from a thread race the end of the loop of the wait, round after round; the waking
// thread lets go of the wake-up last. The sanitizers judge what a wake touched of the loop.
// Once the running loop has taken a wake, its own queue stops it right behind the next wake's
// handler, so that the wait's resumption is left in that queue and a strand of the wait idle.
// The thread then wakes, in turns: once as the loop ends (the idle strand takes that wake as
// its first handler while it shuts down) and not again until the loop is gone (a second wake
// would order the first before the shutdown); or without a pause through the end, so that
// some wakes come as the loop destroys the waiting frame. Either way it wakes a few more
// times once the loop is gone. A thread that woke without a pause all along took the CPU the
// loop needed to end.
TEST(WakeupTest, WakesRacingTheEndOfTheLoopOfTheirWaitReachNothingOfIt) {
  constexpr int kRounds = 200;
  // More than the loop's end takes unloaded; on a loaded machine the thread stops there
  // rather than wake through the time slices the loop waits for.
  constexpr int kWakesThroughTheEnd = 2000;
  struct Case {
    const char* name;
    bool onAStrand, endActionsFirst;
  };
  for (const Case& c :
       {Case{"a wait on a strand", true, false}, Case{"a wait on the loop's own executor", false, false},
        Case{"a wait on a strand of a loop whose end actions came first", true, true}}) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      const bool oneWakeAtTheEnd = round % 2 == 0;
      auto wake = std::make_shared<Wakeup>();
      auto io = c.endActionsFirst ? LoopWithEndActionsFirst() : std::make_unique<boost::asio::io_context>();
      std::promise<void> tookAWake;
      boost::asio::co_spawn(
          c.onAStrand ? boost::asio::any_io_executor(boost::asio::make_strand(*io)) : io->get_executor(),
          [wake, &tookAWake]() -> Task<void> {
            co_await wake->Wait();
            tookAWake.set_value();
            for (;;) co_await wake->Wait();
          },
          boost::asio::detached);
      std::thread runner([&] { io->run(); });
      std::promise<void> loopStopped;
      // Read without ordering: the loop ends only after the thread's wake at its end, and the
      // sanitizers still see the two as unordered, as they are in the product.
      std::atomic<bool> wokeAtTheEnd = false, loopGone = false;
      std::thread waker(
          [w = wake, stopped = loopStopped.get_future(), &wokeAtTheEnd, &loopGone, oneWakeAtTheEnd]() mutable {
            w->Wake();
            stopped.wait();
            w->Wake();
            wokeAtTheEnd.store(true, std::memory_order_relaxed);
            const int throughTheEnd = oneWakeAtTheEnd ? 0 : kWakesThroughTheEnd;
            for (int n = 0; n < throughTheEnd && !loopGone.load(); ++n) w->Wake();
            loopGone.wait(false);
            for (int after = 0; after < 16; ++after) w->Wake();
            w.reset();
          });
      EXPECT_EQ(tookAWake.get_future().wait_for(20s), std::future_status::ready)
          << "no wake reached a wait while its loop ran";
      wake->Wake();
      boost::asio::post(*io, [&io] { io->stop(); });
      wake.reset();
      runner.join();
      loopStopped.set_value();
      while (!wokeAtTheEnd.load(std::memory_order_relaxed)) std::this_thread::sleep_for(50us);
      io.reset();
      loopGone = true;
      loopGone.notify_one();
      waker.join();
    }
  }
}

TEST(WakeupTest, AWakeWithNoWaiterIsKeptForTheNextWait) {
  Wakeup wake;
  wake.Wake();
  boost::asio::io_context io;
  bool woken = false;
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await wake.Wait();
        woken = true;
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(woken);
}

TEST(TickerTest, AContextThatEndsAfterTheLoopOfTheWaitWentReachesNothingOfThatLoop) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  WaitOnALoopThatGoes([ctx = ctx]() -> Task<void> {
    Ticker ticker(ctx, 1h);
    (void)co_await ticker.Next();
  });
  std::thread([&] { cancel(); }).join();
}

// A ticker's wait on a strand of the loop; `waiting` is set as the wait begins.
void WaitForATickOnAStrand(boost::asio::io_context& io, const Context& ctx, std::atomic<bool>& waiting) {
  boost::asio::co_spawn(
      boost::asio::make_strand(io),
      [&waiting, ctx]() -> Task<void> {
        Ticker ticker(ctx, 1h);
        waiting = true;
        (void)co_await ticker.Next();
      },
      boost::asio::detached);
}

// The context ends on another thread while the loop of the wait ends, round after round; the
// sanitizers judge what the end touched of the loop.
TEST(TickerTest, AContextThatEndsAsTheLoopOfTheWaitEndsReachesNothingOfIt) {
  constexpr int kRounds = 200;
  for (int round = 0; round < 2 * kRounds; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Half the rounds on a loop whose end actions came before its strands.
    auto io = round % 2 ? LoopWithEndActionsFirst() : std::make_unique<boost::asio::io_context>();
    std::atomic<bool> waiting = false;
    WaitForATickOnAStrand(*io, ctx, waiting);
    std::thread runner([&] { io->run(); });
    while (!waiting.load()) std::this_thread::yield();
    std::thread ender([&cancel] { cancel(); });
    io->stop();
    runner.join();
    io.reset();
    ender.join();
  }
}

// The context ends on another thread once the loop of the wait has stopped and before it is
// destroyed, round after round. The loop's strands shut down before its end action takes the
// context's action out and before its timers destroy the waiting frame, so nothing else orders
// what the action posted before the strands let go of their handlers: only the way it posts
// keeps it from them. The loop is destroyed once the end has posted, ordered by a flag read
// without ordering, so the sanitizers see the two unordered, as they are in the product.
TEST(TickerTest, AContextThatEndsOnceTheLoopOfTheWaitStoppedReachesNothingOfIt) {
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto io = LoopWithTimersAndEndActionsFirst();
    std::atomic<bool> waiting = false;
    WaitForATickOnAStrand(*io, ctx, waiting);
    io->poll();  // the loop then stands stopped with the wait's strand idle
    ASSERT_TRUE(waiting);
    std::atomic<bool> ended = false;
    std::thread ender([&cancel, &ended] {
      cancel();
      ended.store(true, std::memory_order_relaxed);
    });
    while (!ended.load(std::memory_order_relaxed)) std::this_thread::sleep_for(50us);
    io.reset();
    ender.join();
  }
}

// The context ends on another thread as the loop of the wait is destroyed with the wait's
// resumption still in its queue, so that the waiting frame goes in the queue's drain, which
// Asio runs without the queue's lock: what the context's end posts into that queue must be in
// before the drain begins. The ending thread is held in its post until the loop has begun to
// end, then until the loop is gone (or a bound has passed, when the loop's end waits for the
// post as it should); the sanitizers judge what the post touched of the queue.
TEST(TickerTest, AContextThatEndsAsTheLoopDrainsTheWaitReachesNothingOfIt) {
  for (int round = 0; round < 10; ++round) {
    testing::HeldPost held;
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto io = std::make_unique<boost::asio::io_context>();
    // Its strands first, as the core's loops; the action runs before the wait's own.
    (void)boost::asio::make_strand(*io);
    LoopEndAction ending(io->get_executor(), [&held] { held.loopEnding.store(true, std::memory_order_relaxed); });
    bool waiting = false;
    boost::asio::co_spawn(
        testing::HoldingExecutor(io->get_executor(), held),
        [&waiting, ctx]() -> Task<void> {
          Ticker ticker(ctx, 20ms);
          waiting = true;
          (void)co_await ticker.Next();
          ADD_FAILURE() << "the wait came back on a loop that no longer ran";
        },
        boost::asio::detached);
    io->poll();
    ASSERT_TRUE(waiting);
    // The tick comes due; the loop takes it and queues the wait's resumption, and runs no more.
    while (io->poll_one() == 0) std::this_thread::sleep_for(1ms);
    std::thread ender([&cancel] {
      testing::HeldPost::HoldThisThreadAfter(0);
      cancel();
    });
    while (!held.holding.load(std::memory_order_relaxed)) std::this_thread::sleep_for(50us);
    io.reset();
    held.loopGone.store(true, std::memory_order_relaxed);
    ender.join();
  }
}

}  // namespace
}  // namespace zelk::web
