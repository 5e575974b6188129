/*
 * Tests that a guarded or wrapped function runs once under sequential calls, under ten concurrent
 * callers and after a throw. Counters captured by reference show how often the function ran. The
 * threaded cases rely on a sleep inside the function, so that other callers reach the guard while
 * its lock is still held.
 */
#include "kernel/common/once/once.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::once {
namespace {

using namespace std::chrono_literals;

TEST(OnceTest, OnceValueFromTenThreadsRunsOnce) {
  std::atomic<int> runs{0};
  auto get = OnceValue([&] {
    ++runs;
    std::this_thread::sleep_for(20ms);  // the others arrive during the run and wait for it
    return std::string("pool");
  });
  std::vector<std::string> got(10);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of the presized vector, so the results need no lock.
  for (int i = 0; i < 10; ++i) threads.emplace_back([&, i] { got[i] = get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (const auto& v : got) EXPECT_EQ(v, "pool");
  EXPECT_EQ(get(), "pool");
}

TEST(OnceTest, OnceFuncRunsOnceAndReleasesTheFunction) {
  auto held = std::make_shared<int>(0);
  int runs = 0;
  auto release = OnceFunc([&runs, held] { ++runs; });
  // One reference is the local, the other the capture moved into the wrapper's shared state.
  EXPECT_EQ(held.use_count(), 2);
  release();
  EXPECT_EQ(held.use_count(), 1);  // dropped after its run
  release();
  release();
  EXPECT_EQ(runs, 1);
}

TEST(OnceTest, AFaultIsRaisedByEveryCall) {
  int runs = 0;
  auto f = OnceFunc([&] {
    ++runs;
    throw std::runtime_error("first");
  });
  auto v = OnceValue([&]() -> int {
    ++runs;
    throw std::runtime_error("value");
  });
  for (int i = 0; i < 3; ++i) {
    try {
      f();
      ADD_FAILURE() << "no fault";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "first");
    }
    try {
      v();
      ADD_FAILURE() << "no fault";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "value");
    }
  }
  // Six calls, but one run per wrapper: later calls rethrow the stored exception.
  EXPECT_EQ(runs, 2);
}

TEST(OnceTest, GuardMarksDoneEvenWhenTheFunctionThrows) {
  Once g;
  EXPECT_THROW(g.Do([] { throw std::logic_error("x"); }), std::logic_error);
  // The flag is set by a destructor during unwinding, so a throw uses up the guard too.
  EXPECT_TRUE(g.Done());
  int runs = 0;
  g.Do([&] { ++runs; });
  EXPECT_EQ(runs, 0);
}

TEST(OnceTest, ResetRearmsTheGuard) {
  Once g;
  int runs = 0;
  Reset(g);  // never ran: changes nothing
  g.Do([&] { ++runs; });
  g.Do([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  Reset(g);
  EXPECT_FALSE(g.Done());
  g.Do([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(OnceTest, ResetWaitsForARunInProgress) {
  Once g;
  std::atomic<bool> inside{false}, finished{false};
  std::thread runner([&] {
    g.Do([&] {
      inside = true;
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
  });
  while (!inside) std::this_thread::yield();
  // Once inside is true the runner holds the guard's lock, so Reset has to block here.
  Reset(g);
  EXPECT_TRUE(finished.load());  // Reset returned only after the run had ended
  runner.join();
  int runs = 0;
  g.Do([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace zelk::once
