#include "kernel/common/xsync/block_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zelk::xsync::blockcache {

namespace {

// A cache of its own, so that the test sees the cache's steps under the sanitizers too (which
// bypass the thread's cache).
struct TestCache {
  ThreadCache tc{};
  TestCache() { tc.registered = true; }
  ~TestCache() {
    for (size_t c = 0; c < kClasses; ++c) {
      while (FreeBlock* b = tc.head[c]) {
        tc.head[c] = b->next;
        ::operator delete(b);
      }
    }
  }
};

}  // namespace

// A burst of entries freed at once keeps only a few cached: the rest go back to the heap, so
// the pages they sat in can be given back to the system.
TEST(BlockCache, ABurstOfFreesKeepsAtMostTheBoundCached) {
  struct Case {
    const char* what;
    size_t size;
    size_t frees;
    uint32_t cached;
  };
  const std::vector<Case> cases = {
      {"fewer than the bound", 48, 10, 10},
      {"one reclamation batch", 48, 64, 64},
      {"a burst of 9,000", 48, 9000, 64},
      {"a burst of the largest class", 256, 9000, 64},
  };
  for (const auto& c : cases) {
    TestCache cache;
    std::vector<void*> blocks;
    for (size_t i = 0; i < c.frees; ++i) blocks.push_back(AllocFrom(cache.tc, c.size));
    for (void* b : blocks) FreeTo(cache.tc, b, c.size);
    EXPECT_EQ(cache.tc.count[ClassOf(c.size)], c.cached) << c.what;
    // The cached blocks serve the next allocations, newest first.
    void* again = AllocFrom(cache.tc, c.size);
    EXPECT_EQ(again, blocks[c.cached - 1]) << c.what;
    FreeTo(cache.tc, again, c.size);
  }
}

// A thread at rest after a burst hands its cached blocks back, and caches again afterwards.
TEST(BlockCache, ADrainedThreadKeepsNoBlockAndCachesAgain) {
  std::thread([] {
    ThreadCache& tc = tCache;
    for (size_t size : {16, 48, 256}) {
      for (int i = 0; i < 5; ++i) FreeTo(tc, ::operator new(size), size);
    }
    ASSERT_EQ(tc.count[ClassOf(48)], 5u);
    DrainThread();
    for (size_t c = 0; c < kClasses; ++c) {
      EXPECT_EQ(tc.count[c], 0u) << "class " << c;
      EXPECT_EQ(tc.head[c], nullptr) << "class " << c;
    }
    void* b = ::operator new(48);
    FreeTo(tc, b, 48);
    EXPECT_EQ(tc.head[ClassOf(48)], b);
  }).join();
}

TEST(BlockCache, SizesBeyondTheClassesAndAnEndedThreadBypassTheCache) {
  TestCache cache;
  void* big = AllocFrom(cache.tc, 1024);
  FreeTo(cache.tc, big, 1024);
  for (size_t c = 0; c < kClasses; ++c) EXPECT_EQ(cache.tc.count[c], 0u);
  cache.tc.exited = true;
  void* small = AllocFrom(cache.tc, 32);
  FreeTo(cache.tc, small, 32);
  EXPECT_EQ(cache.tc.count[ClassOf(32)], 0u);
}

}  // namespace zelk::xsync::blockcache
