#include "cmake/asio_descriptor_states.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace zelk::asio_states {

namespace {

// Blocks are whole cache lines, so that states of sockets served by different threads do not
// share one.
constexpr std::size_t kLine = 64;
constexpr std::size_t kSlabBytes = 64 * 1024;

struct FreeBlock {
  FreeBlock* next;
};

// One block size: every reactor state has the same size, taken from the first request; a
// request of another size goes to the heap.
struct Slabs {
  std::mutex mu;
  std::size_t block = 0;
  FreeBlock* free = nullptr;
  std::byte* fresh = nullptr;  // the part of the newest slab not handed out yet
  std::byte* fresh_end = nullptr;
  std::vector<std::byte*> slabs;
  std::size_t in_use = 0;

  bool Holds(const void* p) const {
    return std::any_of(slabs.begin(), slabs.end(),
                       [p](const std::byte* slab) { return p >= slab && p < slab + kSlabBytes; });
  }
};

Slabs& Instance() {
  static auto* s = new Slabs;  // never destroyed: reactors free into it up to the process's end
  return *s;
}

}  // namespace

void* Allocate(std::size_t size) {
  const std::size_t n = (size + kLine - 1) / kLine * kLine;
  Slabs& s = Instance();
  std::lock_guard lock(s.mu);
  if (s.block == 0 && n <= kSlabBytes) s.block = n;
  if (n != s.block) return ::operator new(size);
  ++s.in_use;
  if (s.free) return std::exchange(s.free, s.free->next);
  if (static_cast<std::size_t>(s.fresh_end - s.fresh) < n) {
    // From the heap, as one block: the leak checker then still sees what the states point to.
    void* m;
    try {
      m = ::operator new (kSlabBytes, std::align_val_t{kLine});
    } catch (...) {
      --s.in_use;
      throw;
    }
    s.slabs.push_back(static_cast<std::byte*>(m));
    s.fresh = static_cast<std::byte*>(m);
    s.fresh_end = s.fresh + kSlabBytes;
  }
  return std::exchange(s.fresh, s.fresh + n);
}

void Free(void* p) {
  if (!p) return;
  Slabs& s = Instance();
  std::lock_guard lock(s.mu);
  if (!s.Holds(p)) {
    ::operator delete(p);
    return;
  }
  --s.in_use;
  auto* b = static_cast<FreeBlock*>(p);
  b->next = s.free;
  s.free = b;
}

std::size_t InUse() {
  Slabs& s = Instance();
  std::lock_guard lock(s.mu);
  return s.in_use;
}

bool FromSlabs(const void* p) {
  Slabs& s = Instance();
  std::lock_guard lock(s.mu);
  return s.Holds(p);
}

}  // namespace zelk::asio_states
