/*
 * Checks Single from three sides: how long a result is kept, how callers share a running call, and
 * what is left after a fault, a reset or a destroyed task. The tests of keeping move a fake clock
 * by hand, so ages are exact. The tests of sharing hold the function at a latch, wait for the flag
 * it sets, send a second caller, then open the latch. Three tests put several tasks on one thread
 * or io_context, where a joiner that blocked would stop the runner too. The functions given to
 * joiners return values of their own or count their runs, which shows whether they ran.
 */
#include "kernel/common/singledo/singledo.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/singleflight/test_support.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::singledo {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The time is static because Single calls Clock::now() without an object. All tests of the process
// share it and none sets it back, so a test may rely on differences only, not on a start at zero.
struct FakeClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<FakeClock>;
  static inline std::atomic<int64_t> nanos{0};
  static time_point now() { return time_point(duration(nanos.load())); }
  static void Advance(duration d) { nanos += d.count(); }
};

using Answer = std::tuple<int, std::optional<Error>, bool>;
const std::optional<Error> kNoError;

using singleflight::testing::Await;
using singleflight::testing::Sleep;

// Do from a plain test thread.
template <class T, class C, class F>
auto DoIn(Single<T, C>& s, F fn) {
  // A function passed by name is copied into fn, but its reference captures still point at the
  // test's variables, so counters such as runs keep counting across calls.
  return Await(s.Do(std::move(fn)));
}

// Measures its 5 s on the real clock, since the fake one stands still unless a test moves it. The
// predicate is tried first, so a condition that already holds costs no sleep.
bool WaitFor(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(SingledoTest, KeptResultServedForTheWait) {
  Single<int, FakeClock> s(20s);
  int runs = 0;
  auto fn = [&]() -> zelk::Result<int> { return ++runs; };
  EXPECT_EQ(DoIn(s, fn), Answer(1, kNoError, false));
  FakeClock::Advance(1s);
  EXPECT_EQ(DoIn(s, fn), Answer(1, kNoError, true));
  FakeClock::Advance(18s);
  EXPECT_EQ(DoIn(s, fn), Answer(1, kNoError, true));  // 19 s after the end
  FakeClock::Advance(2s);
  EXPECT_EQ(DoIn(s, fn), Answer(2, kNoError, false));  // 21 s after the end
  FakeClock::Advance(1s);
  // The second result is 1 s old here and would be served for another 19 s. Only the Reset makes
  // the next call run.
  s.Reset();
  EXPECT_EQ(DoIn(s, fn), Answer(3, kNoError, false));
  EXPECT_EQ(runs, 3);
}

// A result is served while its age is below the wait. Even two readings of the same instant give 0
// < 0, which is false, so each call runs.
TEST(SingledoTest, ZeroWaitNeverServesAKeptResult) {
  auto s = NewSingle<int>(0s);
  int runs = 0;
  auto fn = [&]() -> zelk::Result<int> { return ++runs; };
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(DoIn(s, fn), Answer(i, kNoError, false));
}

TEST(SingledoTest, FailuresAreKeptLikeValues) {
  Single<void, FakeClock> s(1s);  // a health check: an error or nothing
  int runs = 0;
  auto check = [&]() -> zelk::Result<void> {
    ++runs;
    return Fail(Error("unhealthy"));
  };
  auto [v1, e1, shared1] = DoIn(s, check);
  ASSERT_TRUE(e1);
  EXPECT_FALSE(shared1);
  auto [v2, e2, shared2] = DoIn(s, check);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->Message(), "unhealthy");
  EXPECT_TRUE(shared2);
  EXPECT_EQ(runs, 1);
  // The age now equals the wait, and 1 s < 1 s is false: the error has expired and the healthy
  // function runs.
  FakeClock::Advance(1s);
  DoIn(s, []() -> zelk::Result<void> { return {}; });
  EXPECT_FALSE(std::get<1>(DoIn(s, check)));  // the healthy result is the one kept now
}

TEST(SingledoTest, JoinersShareTheRunningCall) {
  // With a long wait a late joiner gets the same answer from the kept result.
  Single<int, FakeClock> s(1h);
  singleflight::Latch gate;
  std::atomic<bool> started{false};
  Answer runner, joiner;
  std::thread a([&] {
    runner = DoIn(s, [&]() -> asio::awaitable<zelk::Result<int>> {
      started = true;
      co_await gate.AsyncWait();
      co_return 5;
    });
  });
  // The function runs only after Enter has put the call in the slot. Once the flag is seen, b
  // finds the running call or its kept result, so its own -1 can't appear.
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  std::thread b([&] { joiner = DoIn(s, []() -> zelk::Result<int> { return -1; }); });
  std::this_thread::sleep_for(20ms);  // lets b reach the wait
  gate.Release();
  a.join();
  b.join();
  EXPECT_EQ(runner, Answer(5, kNoError, false));
  EXPECT_EQ(std::get<0>(joiner), 5);
  EXPECT_TRUE(std::get<2>(joiner));
}

TEST(SingledoTest, ResetDuringACallStartsANewOne) {
  Single<int, FakeClock> s(1h);
  singleflight::Latch gate;
  std::atomic<bool> started{false};
  Answer first;
  std::thread a([&] {
    first = DoIn(s, [&]() -> asio::awaitable<zelk::Result<int>> {
      started = true;
      co_await gate.AsyncWait();
      co_return 1;
    });
  });
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  // Must come after the first call has started, or there would be no running call to forget.
  s.Reset();
  EXPECT_EQ(DoIn(s, []() -> zelk::Result<int> { return 2; }), Answer(2, kNoError, false));
  // The old call ends last. By then the second call has emptied the slot, so Leave sees that call_
  // differs from its own call and returns before 1 can replace the kept 2.
  gate.Release();
  a.join();
  EXPECT_EQ(first, Answer(1, kNoError, false));
  // The old call's result was not kept; the new one's is.
  EXPECT_EQ(DoIn(s, []() -> zelk::Result<int> { return 3; }), Answer(2, kNoError, true));
}

TEST(SingledoTest, FaultAnswersEveryoneAndFreesTheSlot) {
  Single<int, FakeClock> s(1h);
  singleflight::Latch gate;
  std::atomic<bool> started{false};
  Answer runner, joiner;
  std::thread a([&] {
    runner = DoIn(s, [&]() -> asio::awaitable<zelk::Result<int>> {
      started = true;
      co_await gate.AsyncWait();
      throw std::runtime_error("table read failed");
    });
  });
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  std::thread b([&] { joiner = DoIn(s, []() -> zelk::Result<int> { return -1; }); });
  std::this_thread::sleep_for(20ms);
  gate.Release();
  a.join();
  b.join();
  for (const auto* r : {&runner, &joiner}) {
    const auto& err = std::get<1>(*r);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Kind(), ErrorKind::kFault);
    EXPECT_NE(err->Message().find("table read failed"), std::string::npos);
  }
  // The fault is kept for the hour like any other result, so the clock has to pass it. The answer
  // 8, not shared, then shows that the slot was free.
  FakeClock::Advance(2h);
  EXPECT_EQ(DoIn(s, []() -> zelk::Result<int> { return 8; }), Answer(8, kNoError, false));
}

TEST(SingledoTest, AsyncJoinersSuspendInsteadOfBlocking) {
  // One thread runs both tasks: the joiner must not block it, or the runner never ends.
  Single<int, FakeClock> s(1s);
  singleflight::Latch gate;
  std::atomic<int> runs{0};
  Answer runner, joiner;
  auto fn = [&]() -> asio::awaitable<zelk::Result<int>> {
    ++runs;
    co_await gate.AsyncWait();
    co_return 11;
  };
  zelk::testing::RunTask([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The order of the three tasks matters: the first takes the slot and suspends at the gate, the
    // second joins it, the third opens the gate. Each lambda is passed uncalled, so co_spawn keeps
    // its captures alive while the task runs.
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { runner = co_await s.Do(fn); }, asio::detached);
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { joiner = co_await s.Do(fn); }, asio::detached);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          gate.Release();
          co_return;
        },
        asio::detached);
    co_return;
  });
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(runner, Answer(11, kNoError, false));
  EXPECT_EQ(joiner, Answer(11, kNoError, true));
  auto again = zelk::testing::RunTask([&] { return s.Do(fn); });
  EXPECT_EQ(again, Answer(11, kNoError, true));  // kept within the wait
}

TEST(SingledoTest, ManyJoinersOnOneIoThread) {
  constexpr int kJoiners = 200;
  asio::io_context io;
  Single<int, FakeClock> s(1s);
  // Plain ints are enough, as only the thread inside run_for runs these tasks.
  int runs = 0;
  int answered = 0;
  auto fn = [&]() -> asio::awaitable<zelk::Result<int>> {
    ++runs;
    co_await Sleep(20ms);
    co_return 4;
  };
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { EXPECT_EQ(co_await s.Do(fn), Answer(4, kNoError, false)); }, asio::detached);
  for (int i = 0; i < kJoiners; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          EXPECT_EQ(co_await s.Do(fn), Answer(4, kNoError, true));
          ++answered;
        },
        asio::detached);
  }
  // Returns as soon as no work is left; the 10 s are only a cap for a joiner that is never woken.
  io.run_for(10s);
  EXPECT_EQ(answered, kJoiners);
  EXPECT_EQ(runs, 1);
}

// A cancelled joiner leaves with ErrCanceled; a call destroyed with its io_context answers its
// joiners with ErrCanceled, keeps nothing, and frees the slot.
TEST(SingledoTest, CancelledJoinerAndAbandonedCall) {
  // Declared outside the block because destroying the io_context destroys the suspended runner,
  // whose guard then calls Abandon on this Single. With the hour's wait and a still clock, a
  // result kept by mistake would be served to the last call.
  Single<int, FakeClock> s(1h);
  std::optional<Answer> quitter, stayer;
  {
    asio::io_context doomed;
    asio::cancellation_signal cancel;
    asio::co_spawn(
        doomed,
        [&]() -> asio::awaitable<void> {
          co_await s.Do([]() -> asio::awaitable<zelk::Result<int>> {
            asio::steady_timer never(co_await asio::this_coro::executor, 1h);
            co_await never.async_wait(asio::use_awaitable);
            co_return 1;
          });
          ADD_FAILURE() << "the call cannot end";
        },
        asio::detached);
    auto join = [&](std::optional<Answer>& out) {
      return [&]() -> asio::awaitable<void> { out = co_await s.Do([]() -> zelk::Result<int> { return 2; }); };
    };
    // The slot is bound to this task alone, so the signal reaches the quitter and not the stayer
    // or the runner.
    asio::co_spawn(doomed, join(quitter), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::co_spawn(doomed, join(stayer), asio::detached);
    doomed.run_for(20ms);
    cancel.emit(asio::cancellation_type::terminal);
    // The cancelled wait resumes only when the context runs again. The hour-long timer is still
    // pending, so the context has not run out of work and needs no restart.
    doomed.run_for(20ms);
    ASSERT_TRUE(quitter);
    EXPECT_EQ(*quitter, Answer(0, ErrCanceled(), true));
    // One joiner leaving does not end the call: the stayer still waits for it.
    EXPECT_FALSE(stayer);
  }
  // The stayer's task went with the io_context; a new call runs at once.
  EXPECT_EQ(DoIn(s, []() -> zelk::Result<int> { return 3; }), Answer(3, kNoError, false));
}

}  // namespace
}  // namespace zelk::singledo
