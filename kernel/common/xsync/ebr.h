// Epoch-based reclamation for the lock-free readers of Map.
//
// A thread pins the current global epoch for the length of one map operation; memory that a
// writer unlinks is retired with the epoch it was unlinked in and freed only after the global
// epoch has moved on twice, which cannot happen while any thread is still pinned in an epoch
// from which the memory was reachable. Pinning costs one store and one full fence on the
// thread's own cache line; nothing is shared between readers. See README.md for the argument.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace zelk::xsync::ebr {

using Deleter = void (*)(void*);

struct Retired {
  void* ptr;
  Deleter del;
  uint64_t epoch;  // global epoch read after the object was unlinked
  bool big;        // a whole table: worth collecting without waiting for a batch
};

inline constexpr size_t kCollectThresholdInit = 64;

// One per live thread, reused after the thread ends; never freed.
struct alignas(64) ThreadRecord {
  // 0 while quiescent, (epoch << 1) | 1 while pinned.
  std::atomic<uint64_t> state{0};
  std::atomic<bool> inUse{false};
  ThreadRecord* next = nullptr;  // registry link, set once before publication

  // Owned by the thread that holds the record.
  uint32_t nest = 0;
  bool collecting = false;
  bool wantCollect = false;  // a write retired something during the current pin
  uint32_t bigPending = 0;   // whole tables waiting in `retired`
  uint32_t ticks = 0;
  size_t collectAt = kCollectThresholdInit;  // size of `retired` making a collection due
  std::deque<Retired> retired;               // oldest first; epochs only grow along it
  std::vector<Retired> scratch;              // reused by Collect
};

// constinit: no dynamic initialisation, so other translation units read them directly.
extern constinit std::atomic<uint64_t> gEpoch;
extern constinit thread_local ThreadRecord* tRecord;

ThreadRecord* RegisterThread();
// Called by the outermost guard when its operation is over: unpins, pins afresh in the
// current epoch (so this thread does not hold the epoch back itself), tries to advance the
// global epoch and frees what this thread retired that is now unreachable, together with what
// ended threads left behind. Leaves the thread unpinned.
void CollectAndLeave(ThreadRecord* r);

inline void Enter(ThreadRecord* r) {
  if (r->nest++ != 0) return;
  uint64_t e = gEpoch.load(std::memory_order_relaxed);
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer does not model fences; a sequentially consistent exchange gives the
  // same ordering in a form it understands.
  r->state.exchange((e << 1) | 1, std::memory_order_seq_cst);
#else
  // Release: an advancer that acquires this value also sees everything this thread did before
  // its previous unpin.
  r->state.store((e << 1) | 1, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

inline constexpr size_t kCollectThreshold = kCollectThresholdInit;

inline void Leave(ThreadRecord* r) {
  if (r->nest != 1) {
    --r->nest;
    return;
  }
  // Only the outermost guard frees memory, so no deleter runs inside a map's callback or under
  // a bucket lock held further up the stack.
  // Collections come every kCollectThreshold retirements, and more often while a whole table
  // waits, so that a retired table does not linger.
  if (r->wantCollect && !r->collecting &&
      (r->retired.size() >= r->collectAt || (r->bigPending != 0 && (++r->ticks & 15) == 0))) [[unlikely]] {
    CollectAndLeave(r);
    return;
  }
  r->wantCollect = false;
  r->nest = 0;
  r->state.store(0, std::memory_order_release);
}

// Hands memory that no new reader can reach to the reclaimer. The caller is pinned; the
// deleter runs later, on this thread, outside any map lock.
inline void Retire(ThreadRecord* r, void* p, Deleter del, bool big = false) {
#if defined(__SANITIZE_THREAD__)
  uint64_t e = gEpoch.load(std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
  uint64_t e = gEpoch.load(std::memory_order_relaxed);
#endif
  r->retired.push_back(Retired{p, del, e, big});
  r->wantCollect = true;
  r->bigPending += big ? 1 : 0;
}

inline ThreadRecord* Self() {
  ThreadRecord* r = tRecord;
  if (r == nullptr) [[unlikely]]
    r = RegisterThread();
  return r;
}

// Pins the calling thread for its lifetime. Guards nest.
class Guard {
 public:
  Guard() : r_(Self()) { Enter(r_); }
  ~Guard() { Leave(r_); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  template <class T>
  void Retire(T* p, bool big = false) {
    ebr::Retire(
        r_, p, [](void* q) { delete static_cast<T*>(q); }, big);
  }
  void Retire(void* p, Deleter del, bool big = false) { ebr::Retire(r_, p, del, big); }

 private:
  ThreadRecord* r_;
};

// Frees what the calling thread has retired that no reader can reach any more, moving the
// epoch on up to `attempts` times; for a thread at rest after a burst, whose last retirements
// would otherwise wait (with the pages they lie in) for a next batch that may not come. While
// another thread is pinned behind the epoch it waits for it, unpinned, up to 20 ms. Does
// nothing while the thread is pinned.
void CollectAtRest(int attempts = 3);

// Frees everything the calling thread has retired, waiting (by retrying) until other threads
// have left the epochs that could still reach it. For tests and orderly shutdown; must not be
// called while pinned. Returns false if something is still pending after `attempts` rounds.
bool DrainForTesting(int attempts = 1000);
// Number of objects the calling thread has retired and not yet freed.
size_t PendingForTesting();

}  // namespace zelk::xsync::ebr
