// A per-thread cache of small fixed-size blocks for map entries and overflow buckets.
//
// Reclamation frees entries in batches on the thread that retired them, which is often not
// the thread that allocated them; handing such batches straight back to malloc makes threads
// contend on each other's arenas. Blocks freed here stay with the freeing thread (up to a
// bound per size) and serve its next allocations. Under the address and thread sanitizers
// the cache is bypassed so that they still see every allocation and free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace zelk::xsync::blockcache {

inline constexpr size_t kGranule = 16;
inline constexpr size_t kClasses = 16;  // blocks of 16..256 bytes
// Kept low on purpose: cached blocks are scattered through the heap, and after a burst of
// connections closes each one pins the page around it (with 1,024 a class, the map entries of
// a burst of 9,000 connections kept the resident set at twice what it fell to with 64). One
// batch of a reclamation (64 entries) still fits.
inline constexpr uint32_t kMaxPerClass = 64;

struct FreeBlock {
  FreeBlock* next;
};

struct ThreadCache {
  FreeBlock* head[kClasses];
  uint32_t count[kClasses];
  bool registered;
  bool exited;
};

extern constinit thread_local ThreadCache tCache;

void RegisterThread();
// Hands the calling thread's cached blocks back to the heap (a thread at rest after a burst:
// each one pins the page it lies in); the cache fills again as blocks are freed.
void DrainThread();

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kEnabled = false;
#else
inline constexpr bool kEnabled = true;
#endif

inline size_t ClassOf(size_t n) { return (n + kGranule - 1) / kGranule - 1; }

// The cache's steps on a given thread cache; Alloc and Free use the calling thread's.
inline void* AllocFrom(ThreadCache& tc, size_t n) {
  size_t c = ClassOf(n);
  if (c >= kClasses) return ::operator new(n);
  if (FreeBlock* b = tc.head[c]) {
    tc.head[c] = b->next;
    --tc.count[c];
    return b;
  }
  if (!tc.registered) [[unlikely]]
    RegisterThread();
  return ::operator new((c + 1) * kGranule);
}

inline void FreeTo(ThreadCache& tc, void* p, size_t n) {
  size_t c = ClassOf(n);
  if (c >= kClasses || tc.exited || tc.count[c] >= kMaxPerClass) {
    ::operator delete(p);
    return;
  }
  if (!tc.registered) [[unlikely]]
    RegisterThread();
  auto* b = static_cast<FreeBlock*>(p);
  b->next = tc.head[c];
  tc.head[c] = b;
  ++tc.count[c];
}

inline void* Alloc(size_t n) {
  if (!kEnabled) return ::operator new(n);
  return AllocFrom(tCache, n);
}

inline void Free(void* p, size_t n) {
  if (!kEnabled) {
    ::operator delete(p);
    return;
  }
  FreeTo(tCache, p, n);
}

// Gives a class allocation through the cache: `struct Entry : Cached<Entry> {...}`.
template <class T>
struct Cached {
  static void* operator new(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return Alloc(n);
  }
  static void operator delete(void* p, size_t n) { Free(p, n); }
};

}  // namespace zelk::xsync::blockcache
