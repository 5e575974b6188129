/*
 * Checks the delay arithmetic of Backoff, then the waiting and failure counting of SlowDown. Exact
 * delays need jitter off or attempt 0, where the range to draw from is empty. A context that has
 * already ended serves as a probe: Wait returns its error at once, while an attempt that does not
 * wait never looks at it, so the outcome of Do tells which path ran. FakeDialer supplies the dial,
 * with a switch between failure and success.
 */
#include "kernel/component/slowdown/slowdown.h"

#include <limits>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/common/testing/loop_end_race.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::slowdown {
namespace {

using namespace std::chrono_literals;
using zelk::testing::RunTask;

TEST(BackoffTest, DefaultsWhenSettingsAreZero) {
  Backoff b;
  // Doubles from 100 ms; attempt 7 would be 12.8 s and is cut to the 10 s maximum.
  const nanoseconds want[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 10s, 10s};
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(b.ForAttempt(static_cast<double>(i)), want[i]) << i;
  }
}

TEST(BackoffTest, TableOfSettings) {
  // Worked values: factor 1.5 at attempt 2 is 100 ms * 2.25 = 225 ms; attempt 7 from 10 ms is 1280
  // ms, capped at 1 s; attempt -3 is 12.5 ms, raised to 100 ms; 1 s * 2^40 is about 1.1e21 ns,
  // past the 9.2e18 that fit the count.
  struct Case {
    const char* name;
    double factor;
    nanoseconds min, max;
    double attempt;
    nanoseconds want;
  } cases[] = {
      {"slow-down settings, attempt 0", 2, 10ms, 1s, 0, 10ms},
      {"slow-down settings, attempt 6", 2, 10ms, 1s, 6, 640ms},
      {"slow-down settings, attempt 7 capped", 2, 10ms, 1s, 7, 1s},
      {"min above max gives max", 2, 2s, 1s, 0, 1s},
      {"min above max, later attempt", 2, 2s, 1s, 9, 1s},
      {"min equal to max", 3, 1s, 1s, 4, 1s},
      {"attempt 1000 overflows to max", 2, 100ms, 10s, 1000, 10s},
      {"beyond 2^63 ns gives max", 2, 1s, nanoseconds(std::numeric_limits<int64_t>::max()), 40,
       nanoseconds(std::numeric_limits<int64_t>::max())},
      {"factor 1.5", 1.5, 100ms, 10s, 2, 225ms},
      {"negative factor means 2", -1, 100ms, 10s, 3, 800ms},
      {"negative min means 100 ms", 2, -5ms, 10s, 0, 100ms},
      {"negative attempt clamps to min", 2, 100ms, 10s, -3, 100ms},
      {"NaN attempt gives max", 2, 100ms, 10s, std::numeric_limits<double>::quiet_NaN(), 10s},
  };
  for (const auto& c : cases) {
    Backoff b(c.factor, false, c.min, c.max);
    EXPECT_EQ(b.ForAttempt(c.attempt), c.want) << c.name;
  }
}

TEST(BackoffTest, JitterStaysBetweenMinAndComputedDelay) {
  Backoff b(2, true, 10ms, 1s);
  std::set<int64_t> seen;
  for (int i = 0; i < 500; ++i) {
    const nanoseconds d = b.ForAttempt(3);
    ASSERT_GE(d, 10ms);
    // 10 ms * 2^3, the delay before jitter, is the upper end.
    ASSERT_LE(d, 80ms);
    seen.insert(d.count());
  }
  EXPECT_GT(seen.size(), 100u);                                   // really drawn at random
  for (int i = 0; i < 50; ++i) EXPECT_EQ(b.ForAttempt(0), 10ms);  // nothing to draw from
  for (int i = 0; i < 50; ++i) EXPECT_LE(b.ForAttempt(20), 1s);
}

TEST(BackoffTest, DurationCountsAttempts) {
  Backoff b;
  EXPECT_EQ(b.Duration(), 100ms);
  EXPECT_EQ(b.Duration(), 200ms);
  EXPECT_EQ(b.Attempt(), 2.0);
  b.AddAttempt();
  // AddAttempt used up attempt 2 and its 400 ms, so this is attempt 3.
  EXPECT_EQ(b.Duration(), 800ms);
  b.Reset();
  EXPECT_EQ(b.Attempt(), 0.0);
  EXPECT_EQ(b.Duration(), 100ms);

  Backoff c(3, false, 1ms, 1s);
  // Moves c off attempt 0, so the check below can tell a fresh counter from a copied one.
  c.AddAttempt();
  Backoff copy = c.Copy();
  EXPECT_EQ(copy.Attempt(), 0.0);
  EXPECT_EQ(copy.Factor, 3);
  EXPECT_EQ(copy.Min, 1ms);
  EXPECT_EQ(copy.Max, 1s);
  EXPECT_EQ(copy.Duration(), 1ms);
}

TEST(BackoffTest, ConcurrentDurationsTakeTheirOwnAttempts) {
  Backoff b;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) b.Duration();
    });
  }
  for (auto& t : threads) t.join();
  // An increment lost between threads would leave the count below 4 * 1000.
  EXPECT_EQ(b.Attempt(), 4000.0);
}

TEST(SlowDownTest, NewHasKernelSettings) {
  auto s = New();
  EXPECT_EQ(s->ErrTimes(), 0);
  EXPECT_EQ(s->backoff().Factor, 2);
  EXPECT_TRUE(s->backoff().Jitter);
  EXPECT_EQ(s->backoff().Min, 10ms);
  EXPECT_EQ(s->backoff().Max, 1s);
  EXPECT_EQ(s->backoff().Attempt(), 0.0);
}

TEST(SlowDownTest, WaitOnEndedContextReturnsAtOnceAndCounts) {
  SlowDown s;
  s.backoff().Jitter = false;
  // Seven attempts bring 10 ms to 1280 ms, which the maximum cuts to 1 s.
  for (int i = 0; i < 7; ++i) s.backoff().AddAttempt();  // next delay 1 s
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  const auto start = Clock::now();
  auto r = RunTask([&]() -> boost::asio::awaitable<Result<void>> { co_return co_await s.Wait(ctx); });
  EXPECT_LT(Clock::now() - start, 500ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "context canceled");
  // Seven added, plus the one Wait took before it looked at the context.
  EXPECT_EQ(s.backoff().Attempt(), 8.0);
}

TEST(SlowDownTest, WaitEndsWithTheContext) {
  SlowDown s;
  s.backoff().Jitter = false;
  for (int i = 0; i < 7; ++i) s.backoff().AddAttempt();  // next delay 1 s
  const auto start = Clock::now();  // before the deadline is armed: a slow start must not shorten it
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto r = RunTask([&]() -> boost::asio::awaitable<Result<void>> { co_return co_await s.Wait(ctx); });
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  EXPECT_GE(took, 30ms);
  // Leaves room above the 30 ms deadline for a slow machine, yet stays below the 1 s the timer was
  // set to.
  EXPECT_LT(took, 700ms);
}

TEST(SlowDownTest, WaitElapses) {
  SlowDown s;
  const auto start = Clock::now();
  auto r = RunTask([&]() -> boost::asio::awaitable<Result<void>> { co_return co_await s.Wait(Context::Background()); });
  EXPECT_TRUE(r.has_value());
  EXPECT_GE(Clock::now() - start, 9ms);  // attempt 0 waits exactly Min
  EXPECT_EQ(s.backoff().Attempt(), 1.0);
}

// The wait's context ends on another thread as the loop that runs the wait is destroyed: the
// end's cancel of the timer must reach nothing of that loop (ThreadSanitizer sees what it
// reaches).
TEST(SlowDownTest, AContextEndingOnAnotherThreadAsTheLoopEndsReachesNothingOfIt) {
  using testing::LoopEnding;
  for (const LoopEnding when : {LoopEnding::kStopped, LoopEnding::kEndActionsRun, LoopEnding::kQueueLetsGo}) {
    SCOPED_TRACE(testing::Describe(when));
    SlowDown s;
    // Equal bounds make each delay exactly one hour, as the maximum is returned before jitter
    // applies, so the timer cannot expire during the test.
    s.backoff().Min = s.backoff().Max = 1h;
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Declared outside the block, so it outlives the loop destroyed at the block's end.
    testing::EndOnAnotherThread ending([&cancel] { cancel(); });
    std::atomic<bool> waiting = false;
    {
      boost::asio::io_context io;
      ending.Prepare(io, when);
      boost::asio::co_spawn(
          boost::asio::make_strand(io),
          [&]() -> boost::asio::awaitable<void> {
            waiting.store(true);
            (void)co_await s.Wait(ctx);
          },
          boost::asio::detached);
      while (!waiting.load()) io.run_one();
      io.poll();  // the wait's strand is idle
      ending.Arm(io, when);
    }
  }
}

// Counts dials and fails them until told otherwise. The callable from Dial keeps a pointer to the
// fake, which must therefore outlive the running task.
struct FakeDialer {
  int calls = 0;
  bool fail = true;
  auto Dial() {
    return [this]() -> boost::asio::awaitable<Result<int>> {
      ++calls;
      if (fail) co_return Fail(Error("connect refused"));
      co_return 42;
    };
  }
};

Result<int> RunDo(SlowDown& s, const Context& ctx, FakeDialer& d) {
  return RunTask([&]() -> boost::asio::awaitable<Result<int>> { co_return co_await Do(s, ctx, d.Dial()); });
}

TEST(SlowDownTest, DoWaitsOnlyAfterMoreThanTenFailures) {
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  // Both sides of the limit: after 10 failures the count is not yet above kFreeFailures and the
  // next attempt dials, after 11 it waits first.
  for (int failures : {10, 11}) {
    SlowDown s;
    FakeDialer d;
    for (int i = 0; i < failures; ++i) {
      auto r = RunDo(s, Context::Background(), d);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "connect refused");
    }
    EXPECT_EQ(s.ErrTimes(), failures);
    EXPECT_EQ(s.backoff().Attempt(), 0.0);  // retried at full speed so far
    d.calls = 0;
    auto r = RunDo(s, ended, d);
    ASSERT_FALSE(r.has_value());
    if (failures == 10) {
      EXPECT_EQ(d.calls, 1);
      EXPECT_EQ(r.error().Message(), "connect refused");
    } else {
      EXPECT_EQ(d.calls, 0);
      EXPECT_EQ(r.error().Message(), "context canceled");
      EXPECT_EQ(s.backoff().Attempt(), 1.0);
    }
  }
}

TEST(SlowDownTest, SuccessClearsTheSlowDown) {
  SlowDown s;
  FakeDialer d;
  // None of these waits, because the eleventh still sees a count of 10.
  for (int i = 0; i < 11; ++i) (void)RunDo(s, Context::Background(), d);
  d.fail = false;
  const auto start = Clock::now();
  auto ok = RunDo(s, Context::Background(), d);
  EXPECT_GE(Clock::now() - start, 9ms);  // the 12th attempt waited
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 42);
  EXPECT_EQ(s.ErrTimes(), 0);
  EXPECT_EQ(s.backoff().Attempt(), 0.0);

  // The next failure is retried without delay again, even with an ended context.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  d.fail = true;
  d.calls = 0;
  // Had the old count survived, this would return the context's error and leave calls at 0.
  auto r = RunDo(s, ended, d);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "connect refused");
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(s.ErrTimes(), 1);
}

}  // namespace
}  // namespace zelk::slowdown
