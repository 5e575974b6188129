// A stream's wake-up is woken from threads that outlive the event loop of its waits.
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "kernel/hub/web/ticker.h"

namespace zelk::web {
namespace {

TEST(WakeupTest, AWakeAfterTheLoopWentWithAWaitReachesNothingOfThatLoop) {
  Wakeup wake;
  {
    boost::asio::io_context io;
    bool waiting = false;
    boost::asio::co_spawn(
        boost::asio::make_strand(io),
        [&]() -> Task<void> {
          waiting = true;
          co_await wake.Wait();
          ADD_FAILURE() << "a wait of a loop that went was woken";
        },
        boost::asio::detached);
    io.poll();
    ASSERT_TRUE(waiting);
  }  // the loop destroys the waiting frame, its timer with it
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

}  // namespace
}  // namespace zelk::web
