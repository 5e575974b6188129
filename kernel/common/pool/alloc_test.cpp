#include "kernel/common/pool/alloc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zelk::pool {
namespace {

constexpr size_t k1024 = 4;  // class index of 1,024 bytes
constexpr size_t k32K = 9;   // class index of 32,768 bytes

Region Foreign(size_t cap) { return {static_cast<std::byte*>(::operator new(cap)), cap, cap}; }

// Runs fn on a thread of its own and waits until the thread has exited.
template <class F>
void OnThread(F fn) {
  std::thread t(fn);
  t.join();
}

TEST(Allocator, SizesMapToTheirClasses) {
  auto a = NewAllocator();
  struct Case {
    size_t size, cap;
  };
  for (auto c : {Case{1, 64}, Case{64, 64}, Case{65, 128}, Case{1000, 1024}, Case{65536, 65536}, Case{65537, 65537}}) {
    Region r = a->Get(c.size);
    EXPECT_EQ(r.len, c.size);
    EXPECT_EQ(r.cap, c.cap) << "size " << c.size;
    EXPECT_TRUE(a->Put(r));  // the oversize one is freed
  }
  EXPECT_EQ(a->Get(0).data, nullptr);
}

TEST(Allocator, ForeignSizesAreFreedNotPooled) {
  // Under LeakSanitizer a region that Put neither pools nor frees fails the test run.
  auto a = NewAllocator();
  auto wrong = a->Put(Foreign(100));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "allocator Put() incorrect buffer size");
  EXPECT_TRUE(a->Put(Foreign(32)));      // below the smallest class
  EXPECT_TRUE(a->Put(Foreign(131072)));  // above the largest
  for (size_t i = 0; i < kClassCount; ++i) EXPECT_EQ(a->IdleCount(i), 0u);
}

TEST(Allocator, RegionOfAnySizeInAClassIsReusedByThatClass) {
  auto a = NewAllocator();
  Region r = a->Get(1000);
  std::byte* p = r.data;
  ASSERT_TRUE(a->Put(r));
  EXPECT_EQ(a->IdleCount(k1024), 1u);
  Region again = a->Get(600);
  EXPECT_EQ(again.data, p);
  EXPECT_EQ(again.cap, 1024u);
  ASSERT_TRUE(a->Put(again));
}

TEST(Allocator, ThreadKeepsItsRegionsUntilItExits) {
  auto a = NewAllocator();
  OnThread([&] {
    Region r = a->Get(kRelayBufferSize);
    std::byte* p = r.data;
    ASSERT_TRUE(a->Put(r));
    // Cached by this thread: the shared list never saw it.
    EXPECT_EQ(a->SharedIdleCount(k32K), 0u);
    EXPECT_EQ(a->IdleCount(k32K), 1u);
    Region again = a->Get(kRelayBufferSize);
    EXPECT_EQ(again.data, p);
    ASSERT_TRUE(a->Put(again));
  });
  // The thread is gone and its cache went back to the shared list.
  EXPECT_EQ(a->SharedIdleCount(k32K), 1u);
  Region r = a->Get(kRelayBufferSize);
  EXPECT_EQ(a->SharedIdleCount(k32K), 0u);
  ASSERT_TRUE(a->Put(r));
}

TEST(Allocator, ThreadCacheIsBounded) {
  auto a = NewAllocator();
  constexpr size_t kRegions = 100;
  OnThread([&] {
    std::vector<Region> held;
    for (size_t i = 0; i < kRegions; ++i) held.push_back(a->Get(1024));
    for (auto& r : held) ASSERT_TRUE(a->Put(r));
    EXPECT_EQ(a->IdleCount(k1024), kRegions);
    EXPECT_GE(a->SharedIdleCount(k1024), kRegions - kMaxThreadCached);
  });
  EXPECT_EQ(a->SharedIdleCount(k1024), kRegions);
}

TEST(Allocator, RegionsGetAndPutOnDifferentThreadsAllComeBack) {
  auto a = NewAllocator();
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Region> held;
      for (int i = 0; i < kRounds; ++i) {
        held.push_back(a->Get(t % 2 ? kRelayBufferSize : 700));
        if (held.size() > 3) {
          EXPECT_TRUE(a->Put(held.front()));
          held.erase(held.begin());
        }
      }
      for (auto& r : held) EXPECT_TRUE(a->Put(r));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(a->SharedIdleCount(k32K), 0u);
  EXPECT_GT(a->SharedIdleCount(k1024), 0u);
}

TEST(Allocator, CacheOfAnAllocatorThatIsGoneIsFreedAndItsSlotReused) {
  auto gone = NewAllocator();
  auto second = NewAllocator();
  auto third = NewAllocator();
  std::atomic<int> step{0};
  std::thread t([&] {
    ASSERT_TRUE(gone->Put(gone->Get(512)));
    ASSERT_TRUE(second->Put(second->Get(512)));
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    // `gone` was destroyed meanwhile: its slot is taken over, so the third allocator is
    // cached too. (LeakSanitizer checks that gone's cached region was freed.)
    ASSERT_TRUE(third->Put(third->Get(512)));
    EXPECT_EQ(third->SharedIdleCount(3), 0u);
    EXPECT_EQ(third->IdleCount(3), 1u);
  });
  while (step.load() != 1) std::this_thread::yield();
  gone.reset();
  step = 2;
  t.join();
  EXPECT_EQ(second->SharedIdleCount(3), 1u);
  EXPECT_EQ(third->SharedIdleCount(3), 1u);
}

TEST(Allocator, NegativeCheckedSizeIsAFault) {
  auto r = GetChecked(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "alloc.Get: len out of range");
  EXPECT_EQ(r.error().Kind(), ErrorKind::kFault);
}

TEST(ByteBufferPool, ReturnedBufferComesBackEmpty) {
  auto b = GetBuffer();
  std::vector<std::byte> bytes(300, std::byte{7});
  b->Write(bytes);
  PutBuffer(std::move(b));
  auto next = GetBuffer();
  EXPECT_EQ(next->Len(), 0u);
}

}  // namespace
}  // namespace zelk::pool
