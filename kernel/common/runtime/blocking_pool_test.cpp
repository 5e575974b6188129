#include "kernel/common/runtime/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their thread until the test opens the gate, counting how many run at once.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++inside_;
    peak_ = std::max(peak_, inside_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --inside_;
    ++done_;
    changed_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (bounded) until n jobs are inside at once.
  bool AwaitInside(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return inside_ >= n; });
  }
  bool AwaitDone(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return done_ >= n; });
  }
  int Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }
  int Inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int inside_ = 0, peak_ = 0, done_ = 0;
  bool open_ = false;
};

bool Eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(BlockingThreadPool, StartsNoThreadBeforeWork) {
  BlockingThreadPool pool(8, 60s);
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(BlockingThreadPool, RunsABurstWithTheBoundOfParallelJobs) {
  constexpr int kBound = 3, kJobs = 12;
  BlockingThreadPool pool(kBound, 60s);
  Gate gate;
  for (int i = 0; i < kJobs; ++i) pool.Post([&] { gate.Enter(); });
  // The burst starts threads up to the bound, and no more run while those hold theirs.
  ASSERT_TRUE(gate.AwaitInside(kBound));
  EXPECT_EQ(pool.Threads(), static_cast<size_t>(kBound));
  EXPECT_EQ(gate.Inside(), kBound);
  gate.Open();
  ASSERT_TRUE(gate.AwaitDone(kJobs));
  EXPECT_EQ(gate.Peak(), kBound);
  EXPECT_LE(pool.Threads(), static_cast<size_t>(kBound));
}

TEST(BlockingThreadPool, BlockedJobsDoNotHoldBackLaterOnesBelowTheBound) {
  BlockingThreadPool pool(4, 60s);
  Gate gate;
  pool.Post([&] { gate.Enter(); });
  pool.Post([&] { gate.Enter(); });
  ASSERT_TRUE(gate.AwaitInside(2));
  std::atomic<bool> ran{false};
  pool.Post([&] { ran = true; });
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
  gate.Open();
  ASSERT_TRUE(gate.AwaitDone(2));
}

TEST(BlockingThreadPool, RunsWorkInTheOrderPosted) {
  BlockingThreadPool pool(1, 60s);
  std::mutex mu;
  std::vector<int> order;
  constexpr int kJobs = 200;
  for (int i = 0; i < kJobs; ++i) {
    pool.Post([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    });
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == kJobs;
  }));
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(order[i], i);
}

TEST(BlockingThreadPool, WorkOneAtATimeReusesIdleThreads) {
  BlockingThreadPool pool(8, 60s);
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> done{false};
    pool.Post([&] { done = true; });
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
  }
  // A job posted just as the last one ends may find its thread not yet idle: one more at most.
  EXPECT_LE(pool.Threads(), 2u);
}

TEST(BlockingThreadPool, IdleThreadsLeaveAndWorkStartsThemAgain) {
  BlockingThreadPool pool(4, 20ms);
  Gate gate;
  for (int i = 0; i < 4; ++i) pool.Post([&] { gate.Enter(); });
  ASSERT_TRUE(gate.AwaitInside(4));
  gate.Open();
  ASSERT_TRUE(gate.AwaitDone(4));
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
  std::atomic<bool> ran{false};
  pool.Post([&] { ran = true; });
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

// The process's pool is never destroyed, so no one would ever join a thread that left it
// idle. Under ThreadSanitizer such a thread, ended and never joined nor detached, fails the
// test program at its exit.
TEST(BlockingThreadPool, AThreadThatLeftIdleIsNotLeftToJoinInAPoolThatLivesToTheExit) {
  static auto* pool = new BlockingThreadPool(1, 10ms);
  std::atomic<bool> ran{false};
  pool->Post([&] { ran = true; });
  EXPECT_TRUE(Eventually([&] { return ran.load() && pool->Threads() == 0; }));
}

}  // namespace
}  // namespace zelk
