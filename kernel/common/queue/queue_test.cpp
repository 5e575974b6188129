/*
 * Exercises the queue first from one thread, for order and for the answers of an empty queue, and
 * then from eight threads at once. The concurrent test cannot predict who pops what, so it checks
 * totals: what was popped and what remains must together equal what was put.
 */
#include "kernel/common/queue/queue.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::queue {
namespace {

struct DelayHistory {
  int64_t time = 0;
  uint16_t delay = 0;
  friend bool operator==(const DelayHistory&, const DelayHistory&) = default;
};

TEST(QueueTest, KeepsTheLastTenSamples) {
  // The hint of 10 only reserves room: the eleventh Put is accepted too, and it is the caller's
  // Pop that brings the length back to ten. The queue can be neither copied nor moved, so it is
  // built directly in `q`.
  auto q = New<DelayHistory>(10);
  for (int64_t i = 1; i <= 11; ++i) q.Put(DelayHistory{i, static_cast<uint16_t>(i * 10)});
  ASSERT_EQ(q.Len(), 11);
  EXPECT_EQ(q.Pop(), (DelayHistory{1, 10}));
  EXPECT_EQ(q.Len(), 10);
  EXPECT_EQ(q.Last(), (DelayHistory{11, 110}));
  auto copy = q.Copy();
  ASSERT_EQ(copy.size(), 10u);
  for (int64_t i = 0; i < 10; ++i) EXPECT_EQ(copy[i].time, i + 2);
}

TEST(QueueTest, EmptyQueueAnswersEmptyValues) {
  Queue<DelayHistory> q;
  EXPECT_EQ(q.Pop(), DelayHistory{});
  EXPECT_EQ(q.Last(), DelayHistory{});
  EXPECT_TRUE(q.Copy().empty());
  q.Put();  // nothing given
  EXPECT_EQ(q.Len(), 0);
  q.Put(DelayHistory{1, 1}, DelayHistory{2, 2});
  EXPECT_EQ(q.Pop().time, 1);
  EXPECT_EQ(q.Pop().time, 2);
  EXPECT_EQ(q.Len(), 0);
}

TEST(QueueTest, ConcurrentProducersAndConsumers) {
  Queue<int> q(16);
  std::atomic<int64_t> popped_sum{0};
  std::atomic<int> popped{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Producer t puts t * 1000 + 1 to t * 1000 + 1000, so values are distinct and never 0, which
      // lets consumers read 0 as an empty queue.
      for (int i = 1; i <= 1000; ++i) q.Put(t * 1000 + i);
    });
    threads.emplace_back([&] {
      // Several consumers can pass this check at 1999 and each pop one more, so the final count
      // may be slightly above 2000. The checks at the end therefore add up popped and remaining
      // items instead of expecting exactly 2000.
      while (popped.load() < 2000) {
        if (int v = q.Pop(); v != 0) {
          popped_sum += v;
          ++popped;
        }
        q.Len();
        q.Last();
      }
    });
  }
  for (auto& th : threads) th.join();
  int64_t rest = 0;
  for (int v : q.Copy()) rest += v;
  int64_t all = 0;
  for (int t = 0; t < 4; ++t)
    for (int i = 1; i <= 1000; ++i) all += t * 1000 + i;
  EXPECT_EQ(popped_sum.load() + rest, all);
  EXPECT_EQ(popped.load() + q.Len(), 4000);
}

}  // namespace
}  // namespace zelk::queue
