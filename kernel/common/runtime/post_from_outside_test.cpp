#include "kernel/common/runtime/post_from_outside.h"

#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace zelk {
namespace {

namespace asio = boost::asio;

// The first CPU this thread may run on.
int FirstAllowedCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) return c;
  return -1;
}

bool PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
}

// A waker that loses its CPU right after its post (here: one of the lowest priority, on the
// CPU of the I/O thread it wakes, which takes the CPU from it at once) must not leave that I/O
// thread spinning through its queue until the waker gets the CPU back: on a loaded machine that
// spin took the rest of the I/O thread's time slice at each wake-up. The I/O thread runs
// exactly three handlers a round: the start of the round, the hop and the resumed task.
TEST(PostReleasingWork, AWakerThatLostItsCpuIsWaitedForWithoutSpinning) {
  const int cpu = FirstAllowedCpu();
  ASSERT_GE(cpu, 0);
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);
    std::atomic<bool> ran{false};
    std::promise<void> running;
    std::thread loop([&] {
      ASSERT_TRUE(PinTo(cpu));
      size_t handlers = 0;
      while (io.run_one()) {
        // A hop that spins would keep the low-priority waker off this CPU for a long time:
        // past any count a waiting hop can reach, let it through and fail on the count.
        if (++handlers > 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(handlers, 3u) << "round " << round;
    });
    asio::post(io, [&running] { running.set_value(); });
    running.get_future().wait();
    std::thread waker([&] {
      ASSERT_TRUE(PinTo(cpu));
      sched_param none{};
      ASSERT_EQ(::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none), 0);
      PostReleasingWork(asio::prefer(io.get_executor(), asio::execution::outstanding_work.tracked),
                        [&ran] { ran = true; });
    });
    waker.join();
    guard.reset();
    loop.join();
    EXPECT_TRUE(ran) << "round " << round;
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace zelk
