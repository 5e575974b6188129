#include "kernel/common/testing/netns.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;

// A lock held by another thread of the test while the namespace is entered: the scenario's
// process has that thread too and gets the lock once it is let go. A copy of the process that
// had only the calling thread would wait for ever on a lock nobody can release.
TEST(RunInNetns, TheScenarioGetsLocksHeldByOtherThreads) {
  static std::timed_mutex held;
  std::mutex m;
  std::condition_variable cv;
  bool locked = false;
  std::thread holder([&] {
    std::unique_lock hold(held);
    {
      std::lock_guard g(m);
      locked = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(500ms);
  });
  {
    std::unique_lock g(m);
    cv.wait(g, [&] { return locked; });
  }
  auto r = RunInNetns({"ip link set lo up"},
                      [](const Runner&) -> std::string {
                        if (!held.try_lock_for(30s)) return "the lock held by another thread was never released";
                        held.unlock();
                        return "";
                      },
                      {});
  holder.join();
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

// Each call of a test runs its own scenario, in order.
TEST(RunInNetns, SeveralCallsInOneTest) {
  for (int i = 0; i < 2; ++i) {
    auto r = RunInNetns({},
                        [i](const Runner& run) -> std::string {
                          return run("ip link set lo up") ? "" : "call " + std::to_string(i) + " could not set up lo";
                        },
                        {});
    if (r.skipped) GTEST_SKIP() << r.error;
    EXPECT_EQ(r.error, "") << i;
  }
}

}  // namespace
}  // namespace zelk::testing
