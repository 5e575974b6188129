#include "kernel/common/context/end_post.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/testing/loop_end_race.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A task on a strand of `io` that waits for an hour unless its context's end cuts the wait
// short; `waiting` is set once the watch is in place, `woke` once the end reached the task.
struct HourWait {
  std::atomic<bool> waiting = false;
  std::atomic<bool> woke = false;
  std::atomic<bool> ended = false;

  void Start(asio::io_context& io, const Context& ctx, std::shared_ptr<void> held) {
    auto strand = asio::make_strand(io);
    asio::co_spawn(
        strand,
        [](HourWait& w, Context ctx, std::shared_ptr<void> held,
           asio::strand<asio::io_context::executor_type> strand) -> asio::awaitable<void> {
          auto timer = std::make_shared<asio::steady_timer>(strand, 1h);
          EndPost cut(ctx, strand, [&w, timer, held = std::move(held), strand] {
            EXPECT_TRUE(strand.running_in_this_thread());
            w.woke.store(true);
            timer->cancel();
          });
          w.waiting.store(true);
          co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
          cut.Stop();
          w.ended.store(true);
        }(*this, ctx, std::move(held), strand),
        asio::detached);
    while (!waiting.load()) io.run_one();
  }
};

TEST(EndPost, AContextEndedOnAnotherThreadWakesTheTaskOnItsExecutor) {
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Context::Background());
  HourWait w;
  w.Start(io, ctx, nullptr);
  std::thread([&cancel] { cancel(); }).join();
  io.run_for(10s);
  EXPECT_TRUE(w.woke.load());
  EXPECT_TRUE(w.ended.load());
}

TEST(EndPost, StoppedBeforeTheContextEndsItPostsNothing) {
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto held = std::make_shared<int>(0);
  std::atomic<bool> posted = false;
  {
    EndPost cut(ctx, io.get_executor(), [&posted, held] { posted.store(true); });
    cut.Stop();
    cut.Stop();
  }
  EXPECT_EQ(held.use_count(), 1) << "the stopped function was kept";
  cancel();
  io.run();
  EXPECT_FALSE(posted.load());
}

// A task on a strand of `io` that parks, the watch in place, on a wait whose handler the
// returned holder keeps.
std::shared_ptr<std::shared_ptr<void>> StartParked(asio::io_context& io, const Context& ctx, std::shared_ptr<void> held,
                                                   std::atomic<bool>& woke) {
  auto parked = std::make_shared<std::shared_ptr<void>>();
  asio::co_spawn(
      asio::make_strand(io),
      [](Context ctx, std::shared_ptr<void> held, std::atomic<bool>& woke,
         std::weak_ptr<std::shared_ptr<void>> parked) -> asio::awaitable<void> {
        EndPost cut(ctx, co_await asio::this_coro::executor, [&woke, held = std::move(held)] { woke.store(true); });
        // The holder alone keeps the wait: the frame holds it weakly.
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [parked](auto handler) { *parked.lock() = std::make_shared<decltype(handler)>(std::move(handler)); },
            asio::use_awaitable);
      }(ctx, std::move(held), woke, parked),
      asio::detached);
  while (!*parked) io.run_one();
  io.poll();  // the strand is idle once its task waits
  return parked;
}

// The context ends on another thread as the task's loop is destroyed, the task still waiting:
// the end must post neither into the task's strand, which may shut down with nothing to order
// the post before it, nor into the loop's queue as it lets go of its handlers.
TEST(EndPost, AContextEndingOnAnotherThreadAsTheLoopEndsReachesNothingOfIt) {
  using testing::LoopEnding;
  for (const LoopEnding when : {LoopEnding::kStopped, LoopEnding::kEndActionsRun, LoopEnding::kQueueLetsGo}) {
    SCOPED_TRACE(testing::Describe(when));
    auto [ctx, cancel] = WithCancel(Context::Background());
    testing::EndOnAnotherThread ending([&cancel] { cancel(); });
    auto held = std::make_shared<int>(0);
    std::atomic<bool> woke = false;
    {
      asio::io_context io;
      ending.Prepare(io, when);
      // The task goes with the loop's last handlers, as a tunnel that they hold does.
      ending.Arm(io, when, StartParked(io, ctx, held, woke));
    }
    EXPECT_FALSE(woke.load());
    EXPECT_EQ(held.use_count(), 1) << "what the end posts outlived the loop";
  }
}

}  // namespace
}  // namespace zelk
