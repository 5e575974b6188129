/*
 * Checks the load-once cache with real threads: one test holds a load open while a second caller
 * joins it, then reads, forgets and resets the stored result. The other turns an exception into an
 * error and loads the key again.
 */
#include "kernel/component/geodata/flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace zelk::geodata {
namespace {

using namespace std::chrono_literals;

TEST(StoredFlight, WaitersShareTheRunningLoadAndLaterCallersTheStoredOne) {
  StoredFlight<int> cache;
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  // Keeps the load running until release is set, so the checks in between see an unfinished call.
  auto slow = [&]() -> Result<int> {
    ++runs;
    while (!release) std::this_thread::sleep_for(1ms);
    return 7;
  };
  EXPECT_FALSE(cache.Stored("k"));
  StoredFlight<int>::Answer first{Fail(Error("unset")), false};
  std::thread runner([&] { first = cache.Do("k", slow); });
  while (runs == 0) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(cache.Stored("k")) << "a running load is not waited for";
  StoredFlight<int>::Answer joined{Fail(Error("unset")), false};
  // Started only after runs has become 1; otherwise this thread might become the loader and the
  // roles would swap.
  std::thread waiter([&] { joined = cache.Do("k", slow); });
  while (cache.Waiting("k") == 0) std::this_thread::sleep_for(1ms);  // the waiter joined the running load
  release = true;
  runner.join();
  waiter.join();
  ASSERT_TRUE(first.value && joined.value);
  EXPECT_EQ(*first.value, 7);
  EXPECT_EQ(*joined.value, 7);
  EXPECT_TRUE(joined.shared);
  EXPECT_TRUE(first.shared) << "a waiter took part";
  EXPECT_EQ(cache.Waiting("k"), 0);
  auto stored = cache.Stored("k");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, 7);
  // Passing slow again would raise runs to 2 if the stored 7 were not used.
  auto later = cache.Do("k", slow);
  EXPECT_EQ(*later.value, 7);
  EXPECT_TRUE(later.shared);
  EXPECT_EQ(runs.load(), 1);

  cache.Forget("k");
  auto fresh = cache.Do("k", [] { return Result<int>(8); });
  EXPECT_EQ(*fresh.value, 8);
  EXPECT_FALSE(fresh.shared);
  cache.Reset();
  EXPECT_EQ(*cache.Do("k", [] { return Result<int>(9); }).value, 9);
}

TEST(StoredFlight, AFaultBecomesAnErrorAndTheKeyCanBeLoadedAgain) {
  StoredFlight<int> cache;
  auto failed = cache.Do("k", []() -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(failed.value);
  EXPECT_TRUE(failed.value.error().Is(ErrorKind::kFault)) << failed.value.error().Message();
  EXPECT_FALSE(failed.shared);
  // An error is stored just like a value, so without this the next Do would return the old fault
  // instead of running its function.
  cache.Forget("k");
  EXPECT_EQ(*cache.Do("k", [] { return Result<int>(1); }).value, 1);
}

}  // namespace
}  // namespace zelk::geodata
