// The test build folds the constant branches of each split coroutine (its ramp, resume, destroy
// and cleanup parts: cmake/coro_fold_plugin.cpp), in test code and library code alike: each part
// must still run what it ran unfolded, and AddressSanitizer must still check what is left. The
// standard's trivial awaiters and Asio's come from the precompiled header, whose code holds their
// await_ready, and the plugin knows what those return.
#include <coroutine>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/sanitizers/faults.h"

namespace zelk::sanitizer_faults {
namespace {

// A coroutine that starts suspended and stays suspended at its end, so that the test decides
// when it runs and when its frame is destroyed (from a suspension point: the destroy part).
struct Task {
  struct promise_type {
    std::exception_ptr error;
    int value = 0;
    Task get_return_object() { return Task{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(int v) { value = v; }
    void unhandled_exception() { error = std::current_exception(); }
  };
  explicit Task(std::coroutine_handle<promise_type> h) : handle(h) {}
  Task(Task&& other) noexcept : handle(std::exchange(other.handle, {})) {}
  ~Task() {
    if (handle) handle.destroy();
  }
  std::coroutine_handle<promise_type> handle;
};

// A coroutine that runs eagerly: its ramp runs the body up to the first awaiter not ready.
struct Eager {
  struct promise_type {
    int value = 0;
    Eager get_return_object() { return Eager{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(int v) { value = v; }
    void unhandled_exception() { throw; }
  };
  explicit Eager(std::coroutine_handle<promise_type> h) : handle(h) {}
  ~Eager() { handle.destroy(); }
  std::coroutine_handle<promise_type> handle;
};

// Ready or not as the test says at run time.
struct MaybeReady {
  bool ready;
  bool await_ready() const noexcept { return ready; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  int await_resume() const noexcept { return ready ? 1 : 2; }
};

// Always ready: its await_ready only returns a constant, the kind of call the fold replaces.
struct AlwaysReady {
  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  int await_resume() const noexcept { return 10; }
};

// Writes its name to the log when made and when destroyed.
struct Tracked {
  Tracked(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {
    log->push_back("+" + this->name);
  }
  ~Tracked() { log->push_back("-" + name); }
  std::vector<std::string>* log;
  std::string name;
};

Task ThreeSteps(std::vector<std::string>* log, bool throw_at_end) {
  Tracked a(log, "a");
  co_await std::suspend_always{};
  Tracked b(log, "b");
  auto heap = std::make_unique<Tracked>(log, "heap");
  co_await std::suspend_always{};
  Tracked c(log, "c");
  if (throw_at_end) throw std::runtime_error("late failure");
  co_return 3;
}

TEST(CoroutineParts, ADestroyedCoroutineEndsExactlyTheLocalsAliveWhereItWaits) {
  struct Case {
    int resumes;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {0, {}},
      {1, {"+a", "-a"}},
      {2, {"+a", "+b", "+heap", "-heap", "-b", "-a"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> log;
    {
      Task task = ThreeSteps(&log, false);
      for (int i = 0; i < c.resumes; ++i) task.handle.resume();
    }
    EXPECT_EQ(log, c.log) << "destroyed after " << c.resumes << " resumes";
  }
}

TEST(CoroutineParts, ACoroutineRunToItsEndGivesItsValueAndEndsEveryLocal) {
  std::vector<std::string> log;
  Task task = ThreeSteps(&log, false);
  while (!task.handle.done()) task.handle.resume();
  EXPECT_EQ(task.handle.promise().value, 3);
  EXPECT_EQ(task.handle.promise().error, nullptr);
  const std::vector<std::string> want = {"+a", "+b", "+heap", "+c", "-c", "-heap", "-b", "-a"};
  EXPECT_EQ(log, want);
}

TEST(CoroutineParts, AnExceptionAfterASuspensionEndsTheLocalsAndReachesThePromise) {
  std::vector<std::string> log;
  Task task = ThreeSteps(&log, true);
  while (!task.handle.done()) task.handle.resume();
  ASSERT_NE(task.handle.promise().error, nullptr);
  EXPECT_THROW(std::rethrow_exception(task.handle.promise().error), std::runtime_error);
  const std::vector<std::string> want = {"+a", "+b", "+heap", "+c", "-c", "-heap", "-b", "-a"};
  EXPECT_EQ(log, want);
}

Eager Awaits(bool first_ready, int* steps) {
  int sum = co_await MaybeReady{first_ready};
  ++*steps;
  sum += co_await AlwaysReady{};
  ++*steps;
  co_return sum;
}

TEST(CoroutineParts, TheRampRunsOnWhileTheAwaitersAreReady) {
  int steps = 0;
  Eager ready = Awaits(true, &steps);
  EXPECT_TRUE(ready.handle.done());
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(ready.handle.promise().value, 11);

  steps = 0;
  Eager waits = Awaits(false, &steps);
  EXPECT_FALSE(waits.handle.done());
  EXPECT_EQ(steps, 0);
  waits.handle.resume();
  EXPECT_TRUE(waits.handle.done());
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(waits.handle.promise().value, 12);
}

boost::asio::awaitable<int> Doubled(std::vector<std::string>* log, int value) {
  Tracked inner(log, "inner");
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_return 2 * value;
}

boost::asio::awaitable<int> AsioSteps(std::vector<std::string>* log, bool throw_at_end) {
  Tracked a(log, "a");
  int sum = co_await Doubled(log, 1);
  Tracked b(log, "b");
  sum += co_await Doubled(log, sum);
  if (throw_at_end) throw std::runtime_error("late failure");
  co_return sum;
}

// Asio's coroutines start suspended and hand each result back through their frames' final
// suspension: a ramp that ran on would write to the log before the spawn, and a final suspension
// taken for ready would never return to the awaiting coroutine.
TEST(CoroutineParts, AnAsioCoroutineRunsOnlyOnceSpawnedAndEndsItsLocalsInOrder) {
  for (bool throw_at_end : {false, true}) {
    std::vector<std::string> log;
    boost::asio::io_context io;
    boost::asio::awaitable<int> steps = AsioSteps(&log, throw_at_end);
    EXPECT_TRUE(log.empty()) << "the body ran before the coroutine was spawned";
    int value = 0;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(steps), [&](std::exception_ptr e, int v) {
      error = e;
      value = v;
    });
    io.run();
    const std::vector<std::string> want = {"+a", "+inner", "-inner", "+b", "+inner", "-inner", "-b", "-a"};
    EXPECT_EQ(log, want) << "throw_at_end " << throw_at_end;
    if (throw_at_end) {
      ASSERT_NE(error, nullptr);
      EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
    } else {
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(value, 6);
    }
  }
}

Task ReadsPastAHeapArray(int* out) {
  co_await std::suspend_always{};
  auto values = std::make_unique<int[]>(4);
  int* volatile at = values.get();
  *out = at[4];
  co_return 0;
}

class CoroutinePartsChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LibraryHasTheSanitizers()) GTEST_SKIP() << "a build without the sanitizers";
  }
};

TEST_F(CoroutinePartsChecks, AnOverflowInAResumedCoroutineOfTestCodeIsReported) {
  EXPECT_DEATH(
      {
        int value = 0;
        Task task = ReadsPastAHeapArray(&value);
        task.handle.resume();
        task.handle.resume();
      },
      "heap-buffer-overflow");
}

TEST_F(CoroutinePartsChecks, AnOverflowInAResumedCoroutineOfLibraryCodeIsReported) {
  EXPECT_DEATH(
      {
        boost::asio::io_context io;
        boost::asio::co_spawn(io, ReadOnePastAHeapArrayAfterAWait(), [](std::exception_ptr, int) {});
        io.run();
      },
      "heap-buffer-overflow");
}

}  // namespace
}  // namespace zelk::sanitizer_faults
