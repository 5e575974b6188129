// Single-flight calls: joiners share a run, the slot empties when the run ends (also by an
// exception), and a forgotten or replaced run never clears its successor's slot.
#include "app/common/async/single_flight.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "app/common/async/async.h"
#include "app/common/async/testing.h"

namespace zelk::ui {
namespace {

using testing::RunLoopUntil;

// A call whose runs each wait for their own completer.
struct Caller {
  Task<int> Run(Future<int> answer) {
    ++runs;
    co_return co_await std::move(answer);
  }
  Task<int> Call() {
    return flight.join([this] {
      answers.emplace_back();
      return Run(answers.back().future());
    });
  }
  int runs = 0;
  std::vector<Completer<int>> answers;
  TaskScope scope;
  SingleFlight<int> flight{scope};
};

TEST(UiSingleFlight, CallersDuringARunShareItAndTheNextCallStartsAnother) {
  Caller c;
  c.answers.reserve(4);
  auto a = c.scope.Start(c.Call());
  auto b = c.scope.Start(c.Call());
  ASSERT_TRUE(RunLoopUntil([&] { return c.runs == 1; }));
  EXPECT_TRUE(c.flight.running());
  c.answers[0].Complete(7);
  ASSERT_TRUE(RunLoopUntil([&] { return a.IsDone() && b.IsDone(); }));
  EXPECT_EQ(a.Value(), 7);
  EXPECT_EQ(b.Value(), 7);
  EXPECT_FALSE(c.flight.running());
  auto next = c.scope.Start(c.Call());
  ASSERT_TRUE(RunLoopUntil([&] { return c.runs == 2; }));
  c.answers[1].Complete(8);
  ASSERT_TRUE(RunLoopUntil([&] { return next.IsDone(); }));
  EXPECT_EQ(next.Value(), 8);
}

TEST(UiSingleFlight, AFailedRunReachesEveryCallerAndEmptiesTheSlot) {
  TaskScope scope;
  SingleFlight<int> flight{scope};
  auto fail = []() -> Task<int> {
    co_await Delay(std::chrono::milliseconds(1));
    throw std::runtime_error("gone");
  };
  auto a = scope.Start(flight.join(fail));
  auto b = scope.Start(flight.join(fail));
  ASSERT_TRUE(RunLoopUntil([&] { return a.IsDone() && b.IsDone(); }));
  EXPECT_THROW(a.Value(), std::runtime_error);
  EXPECT_THROW(b.Value(), std::runtime_error);
  EXPECT_FALSE(flight.running());
}

TEST(UiSingleFlight, AnOlderRunEndingLeavesTheNewerOneInPlace) {
  for (bool forget : {true, false}) {
    SCOPED_TRACE(forget ? "forget" : "start");
    Caller c;
    c.answers.reserve(4);
    auto old_run = c.scope.Start(c.Call());
    ASSERT_TRUE(RunLoopUntil([&] { return c.runs == 1; }));
    Future<int> newer;
    if (forget) {
      c.flight.forget();
      newer = c.scope.Start(c.Call());
    } else {
      c.answers.emplace_back();
      newer = c.scope.Start(c.flight.start(c.Run(c.answers.back().future())));
    }
    ASSERT_TRUE(RunLoopUntil([&] { return c.runs == 2; }));
    c.answers[0].Complete(1);
    ASSERT_TRUE(RunLoopUntil([&] { return old_run.IsDone(); }));
    EXPECT_EQ(old_run.Value(), 1);
    EXPECT_TRUE(c.flight.running());
    auto joiner = c.scope.Start(c.Call());  // joins the newer run rather than starting a third
    c.answers[1].Complete(2);
    ASSERT_TRUE(RunLoopUntil([&] { return newer.IsDone() && joiner.IsDone(); }));
    EXPECT_EQ(joiner.Value(), 2);
    EXPECT_EQ(c.runs, 2);
    EXPECT_FALSE(c.flight.running());
  }
}

// A caller may hold its call longer than the owner lives (a test's call kept past its limit,
// a page's call when the application ends): the owner's end breaks the run, and the caller
// resumes to that error without touching the freed owner.
TEST(UiSingleFlight, ACallerThatOutlivesTheOwnerGetsTheBrokenRun) {
  TaskScope callers;
  Future<int> first;
  Future<int> joined;
  {
    auto c = std::make_unique<Caller>();
    first = callers.Start(c->Call());
    joined = callers.Start(c->Call());
    ASSERT_TRUE(RunLoopUntil([&] { return c->runs == 1; }));
  }
  ASSERT_TRUE(RunLoopUntil([&] { return first.IsDone() && joined.IsDone(); }));
  EXPECT_THROW(first.Value(), BrokenPromise);
  EXPECT_THROW(joined.Value(), BrokenPromise);
}

}  // namespace
}  // namespace zelk::ui
