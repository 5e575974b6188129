#include "kernel/common/xsync/ebr.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace zelk::xsync::ebr {

constinit std::atomic<uint64_t> gEpoch{1};
constinit thread_local ThreadRecord* tRecord = nullptr;

namespace {

// Registry of thread records: a push-only list, so a scan never meets a freed record.
constinit std::atomic<ThreadRecord*> gRecords{nullptr};

// What ended threads could not free yet. Trivially destructible, so it outlives every thread.
constinit std::mutex gOrphanMu;
constinit std::vector<Retired>* gOrphans = nullptr;  // guarded by gOrphanMu
constinit std::atomic<bool> gHasOrphans{false};      // spares collections the mutex

constinit thread_local bool tExited = false;

void ReleaseRecord(ThreadRecord* r);
void Collect(ThreadRecord* r);

void Unpin(ThreadRecord* r) {
  r->wantCollect = false;
  r->nest = 0;
  r->state.store(0, std::memory_order_release);
}

struct Registrar {
  ~Registrar() {
    if (tRecord != nullptr) ReleaseRecord(tRecord);
    tRecord = nullptr;
    tExited = true;
  }
};

ThreadRecord* AcquireRecord() {
  for (ThreadRecord* r = gRecords.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool expected = false;
    if (!r->inUse.load(std::memory_order_relaxed) &&
        r->inUse.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      return r;
    }
  }
  auto* r = new ThreadRecord;
  r->inUse.store(true, std::memory_order_relaxed);
  ThreadRecord* head = gRecords.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!gRecords.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
  return r;
}

bool TryAdvance() {
  uint64_t g = gEpoch.load(std::memory_order_relaxed);
#if !defined(__SANITIZE_THREAD__)
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
  for (ThreadRecord* r = gRecords.load(std::memory_order_acquire); r != nullptr; r = r->next) {
#if defined(__SANITIZE_THREAD__)
    uint64_t s = r->state.load(std::memory_order_seq_cst);
#else
    uint64_t s = r->state.load(std::memory_order_acquire);
#endif
    if ((s & 1) != 0 && (s >> 1) != g) return false;
  }
  return gEpoch.compare_exchange_strong(g, g + 1, std::memory_order_acq_rel, std::memory_order_relaxed);
}

// Moves the reclaimable prefix of `list` into `out`.
void TakeReclaimable(std::deque<Retired>& list, uint64_t g, std::vector<Retired>& out) {
  while (!list.empty() && g - list.front().epoch >= 2) {
    out.push_back(list.front());
    list.pop_front();
  }
}

void ReleaseRecord(ThreadRecord* r) {
  // A last attempt, then whatever is left waits for another thread's collection.
  Enter(r);
  Collect(r);
  Unpin(r);
  if (!r->retired.empty()) {
    std::lock_guard lk(gOrphanMu);
    if (gOrphans == nullptr) gOrphans = new std::vector<Retired>;
    gOrphans->insert(gOrphans->end(), r->retired.begin(), r->retired.end());
    gHasOrphans.store(true, std::memory_order_release);
  }
  r->retired.clear();
  r->retired.shrink_to_fit();
  r->scratch.clear();
  r->scratch.shrink_to_fit();
  r->bigPending = 0;
  r->collectAt = kCollectThreshold;
  r->inUse.store(false, std::memory_order_release);
}

}  // namespace

ThreadRecord* RegisterThread() {
  ThreadRecord* r = AcquireRecord();
  tRecord = r;
  if (!tExited) {
    // Constructed on first use; its destructor returns the record when the thread ends.
    static thread_local Registrar registrar;
    (void)registrar;
  }
  // A thread that is already past its thread-local destructors keeps the record for good.
  return r;
}

void CollectAndLeave(ThreadRecord* r) {
  Unpin(r);
  Enter(r);
  Collect(r);
  Unpin(r);
}

namespace {

void Collect(ThreadRecord* r) {
  r->collecting = true;
  TryAdvance();
  uint64_t g = gEpoch.load(std::memory_order_acquire);
  std::vector<Retired>& batch = r->scratch;
  batch.clear();
  TakeReclaimable(r->retired, g, batch);
  for (const Retired& x : batch) {
    if (x.big && r->bigPending > 0) --r->bigPending;
  }
  if (gHasOrphans.load(std::memory_order_acquire) && gOrphanMu.try_lock()) {
    if (gOrphans != nullptr) {
      // Orphans come from several threads, so their epochs are not sorted: scan them all.
      auto& o = *gOrphans;
      size_t kept = 0;
      for (size_t i = 0; i < o.size(); ++i) {
        if (g - o[i].epoch >= 2) {
          batch.push_back(o[i]);
        } else {
          o[kept++] = o[i];
        }
      }
      o.resize(kept);
      gHasOrphans.store(kept != 0, std::memory_order_relaxed);
    }
    gOrphanMu.unlock();
  }
  // Deleters may retire more (a value that owns a map); those land in r->retired, and no
  // collection starts inside them (`collecting`), so `batch` stays ours.
  for (const Retired& x : batch) x.del(x.ptr);
  batch.clear();
  r->collectAt = r->retired.size() + kCollectThreshold;
  r->collecting = false;
}

}  // namespace

namespace {

// Whether some thread is pinned in an epoch behind the global one: the only thing that keeps
// the epoch from moving on. Trims running on several threads at once meet each other's pins.
bool OneStillPinnedBehind() {
  const uint64_t g = gEpoch.load(std::memory_order_acquire);
  for (ThreadRecord* r = gRecords.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    const uint64_t s = r->state.load(std::memory_order_acquire);
    if ((s & 1) != 0 && (s >> 1) != g) return true;
  }
  return false;
}

// How long a trim waits, unpinned, for a thread pinned behind: a map operation pins for
// microseconds, and a pinned thread that a busy machine took off its CPU gets it back within
// milliseconds.
constexpr auto kPinnedPatience = std::chrono::milliseconds(20);

}  // namespace

void CollectAtRest(int attempts) {
  ThreadRecord* r = tRecord;
  if (r == nullptr || r->nest != 0) return;
  auto pending = [r] { return !r->retired.empty() || gHasOrphans.load(std::memory_order_acquire); };
  std::chrono::steady_clock::time_point giveUp{};
  for (int i = 0; i < attempts && pending();) {
    Enter(r);
    Collect(r);
    Unpin(r);
    // A round that another thread's pin held back counts against the patience, not the
    // attempts: otherwise trims run on all threads at once leave their retirements to the
    // next release.
    if (pending() && OneStillPinnedBehind()) {
      const auto now = std::chrono::steady_clock::now();
      if (giveUp == std::chrono::steady_clock::time_point{}) giveUp = now + kPinnedPatience;
      if (now < giveUp) {
        std::this_thread::yield();
        continue;
      }
    }
    ++i;
  }
  // The burst's batches grew these: a thread at rest keeps no block of them.
  if (r->retired.empty()) r->retired.shrink_to_fit();
  r->scratch.shrink_to_fit();
}

bool DrainForTesting(int attempts) {
  ThreadRecord* r = Self();
  if (r->nest != 0) return false;
  for (int i = 0; i < attempts; ++i) {
    Enter(r);
    Collect(r);
    Unpin(r);
    bool orphansEmpty;
    {
      std::lock_guard lk(gOrphanMu);
      orphansEmpty = gOrphans == nullptr || gOrphans->empty();
    }
    if (r->retired.empty() && orphansEmpty) return true;
    std::this_thread::yield();
  }
  return false;
}

size_t PendingForTesting() {
  ThreadRecord* r = tRecord;
  return r == nullptr ? 0 : r->retired.size();
}

}  // namespace zelk::xsync::ebr
