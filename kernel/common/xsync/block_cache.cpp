#include "kernel/common/xsync/block_cache.h"

namespace zelk::xsync::blockcache {

constinit thread_local ThreadCache tCache{};

namespace {

// Returns the thread's cached blocks to the heap when the thread ends.
struct Drainer {
  ~Drainer() {
    DrainThread();
    tCache.exited = true;
  }
};

}  // namespace

void DrainThread() {
  ThreadCache& tc = tCache;
  for (size_t c = 0; c < kClasses; ++c) {
    while (FreeBlock* b = tc.head[c]) {
      tc.head[c] = b->next;
      ::operator delete(b);
    }
    tc.count[c] = 0;
  }
}

void RegisterThread() {
  ThreadCache& tc = tCache;
  tc.registered = true;
  if (tc.exited) return;
  static thread_local Drainer drainer;
  (void)drainer;
}

}  // namespace zelk::xsync::blockcache
