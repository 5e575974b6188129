#include "kernel/common/runtime/fault.h"

#include <atomic>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "kernel/common/runtime/runtime.h"
#include "kernel/common/runtime/test_log.h"
#include "kernel/common/runtime/timer.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, ATaskThatThrowsIsLoggedAndTheThreadKeepsServing) {
  testing::LogWatch watch;
  Runtime rt(1);  // one thread: it must survive the fault to run the next task
  rt.Start();
  boost::asio::post(rt.Executor(), [] { throw std::runtime_error("task fault"); });
  std::promise<void> served;
  boost::asio::post(rt.Executor(), [&] { served.set_value(); });
  EXPECT_EQ(served.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(watch.SawError("[Runtime] I/O task failed: task fault"));
  rt.Stop();
}

TEST(AfterFunc, AnActionThatThrowsIsLoggedAndTheTimerThreadKeepsServing) {
  testing::LogWatch watch;
  (void)AfterFunc(0ms, [] { throw std::runtime_error("timer fault"); });
  EXPECT_TRUE(watch.SawError("[Runtime] timer action failed: timer fault"));
  // Armed after the fault: only a timer thread that survived it can run this.
  std::promise<void> fired;
  (void)AfterFunc(0ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace zelk
