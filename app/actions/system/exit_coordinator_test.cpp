/*
 * Drives the coordinator with small recorded steps that succeed, fail, throw or hang, and checks
 * the order in which they start and the result that callers get. A step logs its name when it
 * starts, so the log shows progress even when a step never ends. Short watchdog delays and
 * completers released by the test stand in for slow parts of a real exit. The last test covers the
 * time-limited wait on its own.
 */
#include "app/actions/system/exit_coordinator.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;

// Records the steps as they start; a step may end at once, fail, or hang until released.
struct Steps {
  std::vector<std::string> log;
  // One completer for each hanging step, in the order they started. It is filled when the step
  // runs, so front() may be used only after the log shows that the step has begun.
  std::vector<ui::Completer<ui::Result<void>>> hanging;

  SystemExitCoordinator::Step Ok(std::string name) {
    return [this, name]() -> ui::Task<ui::Result<void>> {
      log.push_back(name);
      co_return ui::Result<void>{};
    };
  }
  SystemExitCoordinator::Step Failing(std::string name) {
    return [this, name]() -> ui::Task<ui::Result<void>> {
      log.push_back(name);
      co_return ui::Fail(ui::Error::State(name + " failed"));
    };
  }
  // Unlike the other steps, this lambda contains no co_return or co_await, so it is a plain
  // function and throws while it is being called, before any task exists. That is the case
  // StartStep catches.
  SystemExitCoordinator::Step Throwing(std::string name) {
    return [this, name]() -> ui::Task<ui::Result<void>> {
      log.push_back(name);
      throw std::runtime_error(name + " threw");
    };
  }
  SystemExitCoordinator::Step Hanging(std::string name) {
    return [this, name]() -> ui::Task<ui::Result<void>> {
      log.push_back(name);
      hanging.emplace_back();
      co_return co_await hanging.back().future();
    };
  }
};

TEST(SystemExitCoordinator, RunsTheStepsInOrderOnceAndJoinsLaterCallers) {
  Steps s;
  SystemExitCoordinator exit(SystemExitCoordinator::kWatchdogDelay, s.Ok("window"), s.Ok("core"), s.Ok("exit"));
  EXPECT_FALSE(exit.started());
  auto first = exit.exit(s.Ok("cleanup"));
  auto second = exit.exit(s.Ok("another cleanup"));
  EXPECT_TRUE(exit.started());
  ASSERT_TRUE(RunLoopUntil([&] { return first.IsDone() && second.IsDone(); }, 5s));
  EXPECT_TRUE(first.Value());
  EXPECT_TRUE(second.Value());
  EXPECT_EQ(s.log, (std::vector<std::string>{"cleanup", "window", "core", "exit"}));
}

TEST(SystemExitCoordinator, AFailingStepNeverStopsTheLaterOnesAndTheFirstFailureWins) {
  struct Case {
    const char* name;
    bool throws;
  };
  // The core step fails in both rounds as well, so the message check below proves that the
  // window's earlier failure is the one kept.
  for (const Case& c : {Case{"failed result", false}, Case{"exception", true}}) {
    SCOPED_TRACE(c.name);
    Steps s;
    auto window = c.throws ? s.Throwing("window") : s.Failing("window");
    SystemExitCoordinator exit(SystemExitCoordinator::kWatchdogDelay, window, s.Failing("core"), s.Ok("exit"));
    auto done = exit.exit(s.Ok("cleanup"));
    ASSERT_TRUE(RunLoopUntil([&] { return done.IsDone(); }, 5s));
    EXPECT_EQ(s.log, (std::vector<std::string>{"cleanup", "window", "core", "exit"}));
    ASSERT_FALSE(done.Value());
    EXPECT_NE(done.Value().error().Message().find("window"), std::string::npos) << done.Value().error().Message();
  }
}

TEST(SystemExitCoordinator, TheWatchdogRunsTheExitStepOnceWhenAStepHangs) {
  Steps s;
  SystemExitCoordinator exit(200ms, s.Ok("window"), s.Hanging("core"), s.Ok("exit"));
  auto done = exit.exit(s.Ok("cleanup"));
  RunLoopFor(100ms);
  // Clean-up and window end at once and the core hangs, so nothing more can start before the
  // watchdog fires at 200 ms.
  EXPECT_EQ(s.log, (std::vector<std::string>{"cleanup", "window", "core"}));
  ASSERT_TRUE(RunLoopUntil([&] { return s.log.size() == 4; }, 5s));
  EXPECT_EQ(s.log.back(), "exit");
  // The exit step has run, but the sequence itself still waits for the core.
  EXPECT_FALSE(done.IsDone());
  // The hung step ends late: the sequence goes on without running the exit step again.
  s.hanging.front().Complete(ui::Result<void>{});
  ASSERT_TRUE(RunLoopUntil([&] { return done.IsDone(); }, 5s));
  EXPECT_TRUE(done.Value());
  EXPECT_EQ(s.log.size(), 4u);
}

TEST(SystemExitCoordinator, TheWatchdogIsCancelledOnceTheStepsEnd) {
  Steps s;
  // Here the exit step hangs, so the run is still open when the 150 ms have passed.
  SystemExitCoordinator exit(150ms, s.Ok("window"), s.Ok("core"), s.Hanging("exit"));
  auto done = exit.exit(s.Ok("cleanup"));
  ASSERT_TRUE(RunLoopUntil([&] { return s.log.size() == 4; }, 5s));
  RunLoopFor(400ms);  // past the watchdog's delay: the hanging exit step is not started again
  EXPECT_EQ(s.log, (std::vector<std::string>{"cleanup", "window", "core", "exit"}));
  EXPECT_FALSE(done.IsDone());
  s.hanging.front().Complete(ui::Result<void>{});
  ASSERT_TRUE(RunLoopUntil([&] { return done.IsDone(); }, 5s));
}

TEST(ExitStep, EndsAtTheLimitOrWithTheOperationAndIgnoresFailures) {
  ui::Completer<int> never;
  auto start = ui::Clock::now();
  // The operation never completes, so only the limit can end this wait.
  ASSERT_TRUE(ui::testing::RunSync(ExitStep(std::optional(never.future()), 150ms), 5s));
  EXPECT_GE(ui::Clock::now() - start, 150ms);
  ui::Completer<int> failing;
  failing.CompleteException(std::make_exception_ptr(std::runtime_error("broken")));
  // The limit of 5 s is longer than the 1 s the test allows, so passing shows that the failure
  // ended the wait and not the limit. The absent operation below is checked the same way.
  EXPECT_TRUE(ui::testing::RunSync(ExitStep(std::optional(failing.future()), 5s), 1s));
  EXPECT_TRUE(ui::testing::RunSync(ExitStep(std::optional<ui::Future<int>>(), 5s), 1s));
}

}  // namespace
}  // namespace zelk::app
