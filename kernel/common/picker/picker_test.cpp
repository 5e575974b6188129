/*
 * Runs races of short attempts and checks which result and error the picker reports and when its
 * context ends. Each test starts attempts with Go inside a coroutine driven by Await, waits for
 * them, and carries the outcome out as a tuple or pair so that the assertions run outside the
 * coroutine. Timeouts and long sleeps are set far above the expected run time, so an attempt that
 * is not stopped shows up as a late finish.
 */
#include "kernel/common/picker/picker.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/singleflight/test_support.h"

namespace zelk::picker {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using singleflight::testing::Await;

asio::awaitable<void> Sleep(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// An attempt that answers after `d`, unless the context ends first.
asio::awaitable<Result<std::string>> Answer(Context ctx, Duration d, Result<std::string> r) {
  // The || operator finishes with whichever side completes first and cancels the other; index 0 is
  // the sleep and index 1 the end of the context.
  auto first = co_await (Sleep(d) || ctx.Wait());
  if (first.index() == 1) co_return Fail(*ctx.Err());
  co_return r;
}

TEST(PickerTest, FirstSuccessWinsAndStopsTheOthers) {
  const auto start = Clock::now();
  auto [value, err, ended, elapsed] =
      Await([&]() -> asio::awaitable<std::tuple<std::string, std::optional<Error>, bool, Duration>> {
        auto ex = co_await asio::this_coro::executor;
        auto [p, ctx] = WithTimeout<std::string>(Context::Background(), 60s);
        // The second answers once the first's failure is in, whatever a loaded machine does to
        // their timers; the third would answer long after both.
        auto* picker = p.get();
        // The context is passed by value into the coroutine's parameters, so the attempt has its
        // own copy for as long as it runs.
        p->Go(ex, [ctx] { return Answer(ctx, 10ms, Fail(Error("refused"))); });
        // The plain pointer stays valid because Attempt holds a shared_ptr to the picker until
        // this attempt ends.
        p->Go(ex, [ctx, picker]() -> asio::awaitable<Result<std::string>> {
          while (!picker->Error() && !ctx.Done()) co_await Sleep(1ms);
          co_return co_await Answer(ctx, 10ms, std::string("second"));
        });
        p->Go(ex, [ctx] { return Answer(ctx, 30s, std::string("third")); });
        auto v = co_await p->Wait();
        co_return std::make_tuple(v, p->Error(), ctx.Done(), Clock::now() - start);
      }());
  EXPECT_EQ(value, "second");
  // Success does not erase the earlier failure: the picker keeps the first error alongside the
  // winning result.
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "refused");
  EXPECT_TRUE(ended);
  // The first failure takes at least 10 ms and the second attempt then sleeps another 10 ms, so a
  // shorter time would mean that it did not wait for the failure.
  EXPECT_GE(elapsed, 20ms);
  EXPECT_LT(elapsed, 20s);  // did not wait for the third attempt's 30 s
}

// With no attempts the running count is 0, so Wait returns int's default 0 at once and ends the
// context itself, well before the 5 s timeout.
TEST(PickerTest, NoAttemptsWaitsForNothing) {
  auto [value, err, ended] = Await([&]() -> asio::awaitable<std::tuple<int, std::optional<Error>, bool>> {
    auto [p, ctx] = WithTimeout<int>(Context::Background(), 5s);
    auto v = co_await p->Wait();
    bool done = ctx.Done();
    p->Close();  // after Wait: nothing left to end
    p->Close();
    co_return std::make_tuple(v, p->Error(), done);
  }());
  EXPECT_EQ(value, 0);
  EXPECT_FALSE(err);
  EXPECT_TRUE(ended);
}

TEST(PickerTest, AllFailOrFaultGivesTheFirstError) {
  auto [value, err] = Await([&]() -> asio::awaitable<std::pair<int, std::optional<Error>>> {
    auto ex = co_await asio::this_coro::executor;
    auto [p, ctx] = WithTimeout<int>(Context::Background(), 5s);
    p->Go(ex, []() -> asio::awaitable<Result<int>> {
      // The co_return after the throw is never reached, but it makes the lambda a coroutine, so
      // the exception is raised when the attempt is awaited and not when the lambda is called.
      throw std::runtime_error("attempt crashed");
      co_return 1;
    });
    p->Go(ex, []() -> asio::awaitable<Result<int>> {
      // The delay puts this failure second; the picker stores an error only when it has none yet,
      // so this one is dropped.
      co_await Sleep(10ms);
      co_return Fail(Error("later failure"));
    });
    auto v = co_await p->Wait();
    co_return std::make_pair(v, p->Error());
  }());
  EXPECT_EQ(value, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Kind(), ErrorKind::kFault);
  EXPECT_NE(err->Message().find("attempt crashed"), std::string::npos);
}

// Wait returns when the attempts end, not when the timeout fires. Both end at about 30 ms because
// Answer watches the context, and the error reported is the context's own.
TEST(PickerTest, TimeoutEndsTheAttemptsWithTheirErrors) {
  auto [value, err, elapsed] = Await([&]() -> asio::awaitable<std::tuple<std::string, std::optional<Error>, Duration>> {
    auto ex = co_await asio::this_coro::executor;
    const auto start = Clock::now();
    auto [p, ctx] = WithTimeout<std::string>(Context::Background(), 30ms);
    p->Go(ex, [ctx] { return Answer(ctx, 5s, std::string("slow")); });
    p->Go(ex, [ctx] { return Answer(ctx, 5s, std::string("slower")); });
    auto v = co_await p->Wait();
    co_return std::make_tuple(v, p->Error(), Clock::now() - start);
  }());
  EXPECT_EQ(value, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Kind(), ErrorKind::kDeadlineExceeded);
  EXPECT_LT(elapsed, 2s);
}

TEST(PickerTest, CloseBeforeWaitEndsTheContextOnce) {
  auto [value, ended] = Await([&]() -> asio::awaitable<std::pair<int, bool>> {
    auto ex = co_await asio::this_coro::executor;
    auto [p, ctx] = WithTimeout<int>(Context::Background(), 5s);
    p->Go(ex, [ctx]() -> asio::awaitable<Result<int>> {
      co_await ctx.Wait();
      co_return 7;  // a result that arrives after the end still counts
    });
    // The second Close finds the cancel function already taken and does nothing; the same holds
    // for the attempt's later success and for Wait.
    p->Close();
    p->Close();
    auto v = co_await p->Wait();
    co_return std::make_pair(v, ctx.Done());
  }());
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(ended);
}

// An attempt whose task goes with its io_context before it ended still counts as ended: Wait,
// in a task elsewhere, returns with the other attempt's result.
TEST(PickerTest, AbandonedAttemptDoesNotHoldUpWait) {
  // The picker is made outside the io_context that will be destroyed, so it outlives the abandoned
  // attempt. The 1 h timeout cannot be what ends the wait.
  auto [p, ctx] = WithTimeout<int>(Context::Background(), 1h);
  {
    asio::io_context doomed;
    p->Go(doomed.get_executor(), []() -> asio::awaitable<Result<int>> {
      co_await Sleep(1h);  // ignores the context: only the io_context's end stops it
      co_return 1;
    });
    // Runs long enough for the attempt to start and suspend in its sleep. Leaving the scope
    // destroys the io_context and the suspended task with it, and the attempt's guard then reports
    // it as cancelled.
    doomed.run_for(20ms);
  }
  auto [value, err] = Await([&]() -> asio::awaitable<std::pair<int, std::optional<Error>>> {
    auto ex = co_await asio::this_coro::executor;
    // The running count had dropped back to 0, so this Go creates a new latch for Wait.
    p->Go(ex, []() -> asio::awaitable<Result<int>> { co_return 2; });
    auto v = co_await p->Wait();
    co_return std::make_pair(v, p->Error());
  }());
  EXPECT_EQ(value, 2);
  ASSERT_TRUE(err);
  // The abandoned attempt's cancellation came first and stays the remembered error, even though
  // the other attempt succeeded with 2.
  EXPECT_EQ(*err, ErrCanceled());
}

}  // namespace
}  // namespace zelk::picker
