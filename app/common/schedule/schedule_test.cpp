/*
 * Exercises the debouncer, throttler, retry loop and task pool with real timers on a turning main
 * loop. RunLoopUntil waits for an expected effect with a generous limit, and a RunLoopFor after it
 * leaves time for an effect that must not come. Measured times are checked only from below, since
 * a busy machine can make any wait longer. Each test makes its own object, so no tag or pool place
 * carries over to the next.
 */
#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/print/print.h"
#include "app/common/schedule/debouncer.h"
#include "app/common/schedule/retry.h"
#include "app/common/schedule/task_pool.h"
#include "app/common/schedule/throttler.h"

namespace zelk::ui {
namespace {

using namespace std::chrono_literals;
using testing::RunLoopFor;
using testing::RunLoopUntil;
using testing::RunSync;

// Collects the warnings that CommonPrint passes to its sink.
class Warnings {
 public:
  // While one lives it takes over the print sink: the former sink gets nothing, and lines of other
  // levels are dropped. The sink holds this object's address, so the destructor must put the
  // former one back before the lines are destroyed.
  Warnings() {
    previous_ = commonPrint().SetSink([this](PrintLevel level, const std::string& line) {
      if (level == PrintLevel::warning) lines.push_back(line);
    });
  }
  ~Warnings() { commonPrint().SetSink(std::move(previous_)); }
  std::vector<std::string> lines;

 private:
  CommonPrint::Sink previous_;
};

TEST(Debouncer, OnlyTheLastCallOfABurstRunsAQuietIntervalAfterIt) {
  Debouncer d;
  std::vector<int> ran;
  Clock::time_point last_call, ran_at;
  for (int i = 1; i <= 3; ++i) {
    // The index is captured by value, as the surviving call runs after the loop is over.
    d.call(
        FunctionTag::applyProfile, [&, i] { ran.push_back(i), ran_at = Clock::now(); }, 60ms);
    last_call = Clock::now();
    // The gap passes without turning the loop: on a busy machine a turn of it may take longer
    // than the quiet interval and fire a timer that the next call of the burst would restart.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(d.isPending(FunctionTag::applyProfile));
  ASSERT_TRUE(RunLoopUntil([&] { return !ran.empty(); }, 2s));
  EXPECT_EQ(ran, std::vector<int>{3});
  // The time was noted just after the call returned, a little later than the timer's start, so the
  // bound is 55 ms and not the full 60.
  EXPECT_GE(ran_at - last_call, 55ms);
  EXPECT_FALSE(d.isPending(FunctionTag::applyProfile));
}

TEST(Debouncer, TagsAndPairsAreIndependentAndCancelDropsTheCall) {
  Debouncer d;
  std::vector<std::string> ran;
  d.call(
      {FunctionTag::changeProxy, "A"}, [&] { ran.push_back("A"); }, 30ms);
  d.call(
      {FunctionTag::changeProxy, "B"}, [&] { ran.push_back("B"); }, 30ms);
  d.call(
      FunctionTag::updateConfig, [&] { ran.push_back("config"); }, 30ms);
  d.cancel(FunctionTag::updateConfig);
  d.cancel(FunctionTag::checkIp);  // no timer: nothing happens
  EXPECT_FALSE(d.isPending(FunctionTag::updateConfig));
  // Waits for the two calls rather than a fixed time, which a busy machine may spend before
  // the loop gets to the timers; the dropped call was due with them.
  ASSERT_TRUE(RunLoopUntil([&] { return ran.size() >= 2; }, 2s));
  // Gives the cancelled call time to show itself if it were still scheduled.
  RunLoopFor(50ms);
  // A and B are due almost together, and the test does not rely on which runs first.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"A", "B"}));
}

TEST(Debouncer, AFailureLaterInTheScheduledTaskIsOneWarning) {
  Warnings warnings;
  Debouncer d;
  d.call(
      FunctionTag::updateGroups,
      []() -> Task<Result<void>> {
        // The wait puts the failure after the scheduled function has already returned its task, so
        // the warning has to come from awaiting that task.
        co_await Delay(5ms);
        co_return Fail(Error::Io("core unreachable"));
      },
      10ms);
  // A successful value must stay silent: of the three calls, one fails late, one throws and this
  // one adds no line.
  d.call(
      FunctionTag::savePreferences, []() -> Result<int> { return 1; }, 10ms);
  d.call(
      FunctionTag::checkIp, []() { throw std::runtime_error("boom"); }, 10ms);
  ASSERT_TRUE(RunLoopUntil([&] { return warnings.lines.size() >= 2; }, 2s));
  RunLoopFor(50ms);
  ASSERT_EQ(warnings.lines.size(), 2u);
  // Sorted because the warnings may come in either order; checkIp then stands before updateGroups.
  std::sort(warnings.lines.begin(), warnings.lines.end());
  // The tag's dotted text is no host name: the log shows it as it is.
  EXPECT_TRUE(warnings.lines[0].starts_with("Scheduled task FunctionTag.checkIp failed: Fault: boom"))
      << warnings.lines[0];
  EXPECT_TRUE(
      warnings.lines[1].starts_with("Scheduled task FunctionTag.updateGroups failed: I/O error: core unreachable, "))
      << warnings.lines[1];
  EXPECT_EQ(ScheduleTag(FunctionTag::updateGroups).Text(), "FunctionTag.updateGroups");
  EXPECT_EQ(ScheduleTag(FunctionTag::changeProxy, "A").Text(), "(FunctionTag.changeProxy, A)");
}

TEST(Throttler, LeadingCallsRunAtOnceAndCallsInsideTheIntervalAreDropped) {
  Throttler t;
  int ran = 0;
  EXPECT_FALSE(t.call(
      FunctionTag::coreErrorNotifier, [&] { ++ran; }, 50ms, true));
  EXPECT_EQ(ran, 1);
  // The result is true for a dropped call. Adding 100 would make one that ran by mistake stand out
  // from the expected counts of 1 and 2.
  EXPECT_TRUE(t.call(
      FunctionTag::coreErrorNotifier, [&] { ran += 100; }, 50ms, true));
  RunLoopFor(80ms);
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(t.call(
      FunctionTag::coreErrorNotifier, [&] { ++ran; }, 50ms, true));
  EXPECT_EQ(ran, 2);
}

TEST(Throttler, ATrailingCallRunsOnceAtTheEndWithTheFirstFunction) {
  Throttler t;
  std::vector<int> ran;
  EXPECT_FALSE(t.call(
      FunctionTag::logs, [&] { ran.push_back(1); }, 40ms));
  // Dropped, not put in place of the first: unlike the debouncer, the throttler keeps the function
  // that opened the interval.
  EXPECT_TRUE(t.call(
      FunctionTag::logs, [&] { ran.push_back(2); }, 40ms));
  EXPECT_TRUE(ran.empty());
  ASSERT_TRUE(RunLoopUntil([&] { return !ran.empty(); }, 2s));
  RunLoopFor(80ms);  // a second trailing call would have come by now
  EXPECT_EQ(ran, std::vector<int>{1});
  // cancel frees the tag and drops the pending trailing call.
  EXPECT_FALSE(t.call(
      FunctionTag::logs, [&] { ran.push_back(3); }, 40ms));
  t.cancel(FunctionTag::logs);
  // Accepted only because cancel freed the tag; the missing 3 in the final list shows that the
  // earlier call went with it.
  EXPECT_FALSE(t.call(
      FunctionTag::logs, [&] { ran.push_back(4); }, 20ms));
  ASSERT_TRUE(RunLoopUntil([&] { return ran.size() >= 2; }, 2s));
  RunLoopFor(80ms);
  EXPECT_EQ(ran, (std::vector<int>{1, 4}));
}

TEST(Retry, AwaitsUpToTheMaximumAndStopsAtTheFirstGoodValueOrError) {
  int calls = 0;
  auto always = [&]() -> Task<Result<int>> { co_return ++calls; };
  auto start = Clock::now();
  auto r = RunSync(retry<int>(
      always, [](const int&) { return true; }, 3, 20ms));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 3);
  EXPECT_EQ(calls, 3);
  // Three attempts have two gaps of 20 ms; no wait follows the last one.
  EXPECT_GE(Clock::now() - start, 40ms);  // two waits

  calls = 0;
  // The first value, 1, asks for another attempt and the second, 2, does not, so the loop ends
  // after two of five. The counter is reset before each case because it is also the value
  // returned.
  r = RunSync(retry<int>(
      always, [](const int& v) { return v < 2; }, 5, 1ms));
  EXPECT_EQ(**r, 2);

  calls = 0;
  auto failing = [&]() -> Task<Result<int>> {
    ++calls;
    co_return Fail(Error::Io("down"));
  };
  r = RunSync(retry<int>(
      failing, [](const int&) { return true; }, 5, 1ms));
  EXPECT_FALSE(*r);
  // The predicate would retry everything, but it is not asked about a failed Result, so one call
  // is made.
  EXPECT_EQ(calls, 1);

  // With no attempts allowed, the task is not started and the error names the count.
  r = RunSync(retry<int>(
      always, [](const int&) { return true; }, 0, 1ms));
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Message(), "retry gave up after 0 attempts");
  EXPECT_TRUE(r->error().IsTimeout());
}

TEST(TaskPool, TheSeventeenthTaskWaitsAndWaitersStartInArrivalOrder) {
  TaskPool pool(16);
  std::vector<Completer<Unit>> gates(20);
  std::vector<int> started;
  std::vector<Future<int>> results;
  for (int i = 0; i < 20; ++i) {
    // Everything comes in as a parameter: this closure ends with each pass of the loop, while the
    // coroutine's frame goes on holding its arguments.
    auto body = [](int i, Future<Unit> gate, std::vector<int>* started) -> Task<int> {
      started->push_back(i);
      co_await gate;
      co_return i;
    };
    results.push_back(Start(pool.run(body(i, gates[i].future(), &started))));
  }
  RunLoopFor(20ms);
  EXPECT_EQ(started.size(), 16u);
  EXPECT_EQ(pool.running(), 16u);
  EXPECT_EQ(pool.waiting(), 4u);
  // Frees one of the 16 places. Index 16, the seventeenth task, has waited longest and must take
  // it, so the running count is 16 again.
  gates[3].Complete(Unit{});
  ASSERT_TRUE(RunLoopUntil([&] { return started.size() == 17; }, 2s));
  EXPECT_EQ(started.back(), 16);
  EXPECT_EQ(pool.running(), 16u);
  for (auto& g : gates) g.Complete(Unit{});
  ASSERT_TRUE(RunLoopUntil(
      [&] { return std::all_of(results.begin(), results.end(), [](auto& f) { return f.IsDone(); }); }, 2s));
  EXPECT_EQ(std::vector<int>(started.begin() + 16, started.end()), (std::vector<int>{16, 17, 18, 19}));
  EXPECT_EQ(results[19].Value(), 19);
  EXPECT_EQ(pool.running(), 0u);
}

TEST(TaskPool, AWaiterThatIsDestroyedGivesUpItsPlace) {
  TaskPool pool(1);
  Completer<Unit> gate;
  auto hold = [](Future<Unit> gate) -> Task<int> {
    co_await gate;
    co_return 1;
  };
  auto first = Start(pool.run(hold(gate.future())));
  RunLoopFor(5ms);
  {
    // Leaving the block destroys the scope, and with it the task still waiting for a place. If its
    // entry stayed in the queue, the place freed by the first task could go to it and the third
    // task would never start.
    TaskScope scope;
    auto abandoned = scope.Start(pool.run(hold(gate.future())));
    RunLoopFor(5ms);
    EXPECT_EQ(pool.waiting(), 1u);
  }
  EXPECT_EQ(pool.waiting(), 0u);
  auto third = Start(pool.run([]() -> Task<int> { co_return 3; }()));
  gate.Complete(Unit{});
  ASSERT_TRUE(RunLoopUntil([&] { return third.IsDone(); }, 2s));
  EXPECT_EQ(third.Value(), 3);
  RunLoopFor(5ms);
  EXPECT_EQ(pool.running(), 0u);
}

}  // namespace
}  // namespace zelk::ui
