/*
 * Exercises the read-write lock with coroutines spawned on the test's own executor: the test body
 * holds shared locks, lets spawned tasks queue up behind them, then releases or cancels and checks
 * who got in. Yield gives the spawned tasks their turns, so the checks between steps depend on it.
 */
#include "kernel/common/net/notify/rw_mutex.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/testing/run_task.h"

namespace zelk::notify {
namespace {

namespace asio = boost::asio;

// Lets every task that is ready run once.
asio::awaitable<void> Yield(int rounds = 8) {
  // A handover takes several turns: Unlock posts the waiter's resumption, which must run before
  // the waiter's own code goes on. One round could therefore be too few.
  for (int i = 0; i < rounds; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncRWMutex, ReadersShareWritersExcludeAndArrivalOrderHolds) {
  testing::RunTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncRWMutex mu;
    std::string order;
    EXPECT_TRUE(co_await mu.LockShared());
    EXPECT_TRUE(co_await mu.LockShared());  // a second reader does not wait
    auto take = [&](bool writer, char name) -> asio::awaitable<void> {
      EXPECT_TRUE(writer ? co_await mu.Lock() : co_await mu.LockShared());
      order += name;
      co_await Yield();
      // The capital marks entry and the small letter the moment before release, 'W' giving 'w', so
      // overlapping holders would show as interleaved letters.
      order += static_cast<char>(name - 'A' + 'a');
      writer ? mu.Unlock() : mu.UnlockShared();
    };
    // A writer waits for both readers; a reader behind it waits for the writer.
    asio::co_spawn(ex, take(true, 'W'), asio::detached);
    co_await Yield();
    asio::co_spawn(ex, take(false, 'R'), asio::detached);
    co_await Yield();
    EXPECT_EQ(order, "");
    // Readers drop from 2 to 1, so the writer at the head still blocks the queue.
    mu.UnlockShared();
    co_await Yield();
    EXPECT_EQ(order, "");
    mu.UnlockShared();
    co_await Yield(32);
    EXPECT_EQ(order, "WwRr");
    // Free again: a writer takes it at once.
    EXPECT_TRUE(co_await mu.Lock());
    mu.Unlock();
  });
}

TEST(AsyncRWMutex, ACancelledWriterLetsTheReadersBehindItIn) {
  testing::RunTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncRWMutex mu;
    EXPECT_TRUE(co_await mu.LockShared());
    bool readerIn = false;
    asio::cancellation_signal cancelWriter;
    // Starts true so that only a Lock that returned false can make the later check pass.
    bool writerGot = true;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { writerGot = co_await mu.Lock(); },
        asio::bind_cancellation_slot(cancelWriter.slot(), asio::detached));
    co_await Yield();
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { readerIn = co_await mu.LockShared(); }, asio::detached);
    co_await Yield();
    EXPECT_FALSE(readerIn);
    // A spawned coroutine reacts to terminal cancellation by default. The writer resumes, removes
    // its entry and grants the lock to the reader now at the head.
    cancelWriter.emit(asio::cancellation_type::terminal);
    co_await Yield(32);
    EXPECT_FALSE(writerGot);
    EXPECT_TRUE(readerIn);
    // One release for the test's own shared lock and one for the spawned reader's.
    mu.UnlockShared();
    mu.UnlockShared();
    EXPECT_TRUE(co_await mu.Lock());
    mu.Unlock();
  });
}

}  // namespace
}  // namespace zelk::notify
