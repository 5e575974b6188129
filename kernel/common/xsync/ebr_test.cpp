#include "kernel/common/xsync/ebr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk::xsync::ebr {
namespace {

struct Flagged {
  std::atomic<int>* freed;
  ~Flagged() { freed->fetch_add(1); }
};

// A thread pinned (inside a map operation) holds back the memory retired after it pinned;
// once it leaves, the memory is freed.
TEST(EbrTest, PinnedReaderHoldsBackReclamation) {
  ASSERT_TRUE(DrainForTesting());
  std::mutex mu;
  std::condition_variable cv;
  bool pinned = false;
  bool release = false;
  std::thread reader([&] {
    Guard g;
    std::unique_lock lk(mu);
    pinned = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return pinned; });
  }
  std::atomic<int> freed{0};
  {
    Guard g;
    g.Retire(new Flagged{&freed});
  }
  EXPECT_FALSE(DrainForTesting(50));
  EXPECT_EQ(freed.load(), 0);
  EXPECT_EQ(PendingForTesting(), 1u);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  reader.join();
  EXPECT_TRUE(DrainForTesting());
  EXPECT_EQ(freed.load(), 1);
}

TEST(EbrTest, NestedGuardsCollectOnlyAtTheOutermost) {
  ASSERT_TRUE(DrainForTesting());
  std::atomic<int> freed{0};
  {
    Guard outer;
    for (size_t i = 0; i < 3 * kCollectThreshold; ++i) {
      Guard inner;
      inner.Retire(new Flagged{&freed});
    }
    // Nothing may run a deleter while an outer operation is still on the stack.
    EXPECT_EQ(freed.load(), 0);
  }
  EXPECT_TRUE(DrainForTesting());
  EXPECT_EQ(freed.load(), static_cast<int>(3 * kCollectThreshold));
}

// What a thread retired and could not free before it ended is freed by another thread later.
TEST(EbrTest, EndedThreadsLeaveNothingBehind) {
  ASSERT_TRUE(DrainForTesting());
  std::atomic<int> freed{0};
  std::mutex mu;
  std::condition_variable cv;
  bool pinned = false;
  bool release = false;
  // Keeps the epoch from moving so the retiring thread cannot free before it ends.
  std::thread blocker([&] {
    Guard g;
    std::unique_lock lk(mu);
    pinned = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return pinned; });
  }
  std::thread retirer([&] {
    for (int i = 0; i < 10; ++i) {
      Guard g;
      g.Retire(new Flagged{&freed});
    }
  });
  retirer.join();
  EXPECT_EQ(freed.load(), 0);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  blocker.join();
  EXPECT_TRUE(DrainForTesting());
  EXPECT_EQ(freed.load(), 10);
}

// Retirements below a batch wait for the next batch, which after a burst may never come; a
// thread at rest frees them at once, and a pinned one (inside an operation) does not.
TEST(EbrTest, AThreadAtRestFreesItsLastRetirementsWithoutAWholeBatch) {
  std::thread([] {
    std::atomic<int> freed{0};
    constexpr int kFew = 10;
    static_assert(kFew < static_cast<int>(kCollectThreshold));
    for (int i = 0; i < kFew; ++i) {
      Guard g;
      g.Retire(new Flagged{&freed});
    }
    EXPECT_EQ(PendingForTesting(), static_cast<size_t>(kFew)) << "a part of a batch waits";
    {
      Guard pinned;
      CollectAtRest();
      EXPECT_EQ(freed.load(), 0) << "collected while pinned";
    }
    CollectAtRest();
    EXPECT_EQ(freed.load(), kFew);
    EXPECT_EQ(PendingForTesting(), 0u);
  }).join();
}

// The memory release trims every I/O thread at once: each trim pins while it collects, so the
// trims hold each other's epochs back, and each must still free all it retired.
TEST(EbrTest, ThreadsAtRestTrimmingAtOnceFreeAllTheyRetired) {
  ASSERT_TRUE(DrainForTesting());
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  constexpr int kFew = 10;
  std::barrier start(kThreads);
  std::atomic<int> freed{0};
  std::atomic<int> leftBehind{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kFew; ++i) {
          Guard g;
          g.Retire(new Flagged{&freed});
        }
        start.arrive_and_wait();
        CollectAtRest();
        if (PendingForTesting() != 0) leftBehind.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(leftBehind.load(), 0) << "trims that left retirements to the next one, of " << kThreads * kRounds;
  EXPECT_TRUE(DrainForTesting());
  EXPECT_EQ(freed.load(), kThreads * kRounds * kFew);
}

}  // namespace
}  // namespace zelk::xsync::ebr
