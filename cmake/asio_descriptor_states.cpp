#include "cmake/asio_descriptor_states.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelk::asio_states {

namespace {

using Clock = std::chrono::steady_clock;

// Blocks are whole cache lines, so that states of sockets served by different threads do not
// share one.
constexpr std::size_t kLine = 64;
constexpr std::size_t kSlabBytes = 64 * 1024;

struct FreeBlock {
  FreeBlock* next;
};

struct Slab {
  std::uintptr_t base = 0;
  std::size_t live = 0;          // blocks handed out, neither parked nor freed
  Clock::time_point idle_since;  // when live last fell to 0
  bool doomed = false;           // to be freed by the release under way
};

// A reactor's parked states, a min-heap by address.
using Parking = std::vector<void*>;

// One block size: every reactor state has the same size, taken from the first request; a
// request of another size goes to the heap.
struct Slabs {
  std::mutex mu;
  std::size_t block = 0;
  FreeBlock* free = nullptr;   // blocks of destroyed states
  std::byte* fresh = nullptr;  // the part of the newest slab not handed out yet
  std::byte* fresh_end = nullptr;
  std::vector<Slab> slabs;  // by address
  std::unordered_map<const void*, Parking> parked;
  std::size_t in_use = 0;
  std::size_t parked_count = 0;
  void (*destroy)(void*) = nullptr;

  Slab* Find(const void* p) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    auto it =
        std::upper_bound(slabs.begin(), slabs.end(), a, [](std::uintptr_t q, const Slab& s) { return q < s.base; });
    if (it == slabs.begin()) return nullptr;
    --it;
    return a - it->base < kSlabBytes ? &*it : nullptr;
  }

  // Blocks of a slab handed out and given back: parked or freed.
  void Lend(Slab* s) {
    if (!s) return;
    ++in_use;
    ++s->live;
  }

  void Return(Slab* s) {
    if (!s) return;
    --in_use;
    if (--s->live == 0) s->idle_since = Clock::now();
  }

  bool Doomed(const void* p) {
    const Slab* s = Find(p);
    return s && s->doomed;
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
  void* p;
  if (s.free) {
    p = std::exchange(s.free, s.free->next);
  } else {
    if (static_cast<std::size_t>(s.fresh_end - s.fresh) < n) {
      // From the heap, as one block: the leak checker then still sees what the states point to.
      auto* m = static_cast<std::byte*>(::operator new (kSlabBytes, std::align_val_t{kLine}));
      Slab slab;
      slab.base = reinterpret_cast<std::uintptr_t>(m);
      slab.idle_since = Clock::now();
      s.slabs.insert(std::upper_bound(s.slabs.begin(), s.slabs.end(), slab,
                                      [](const Slab& a, const Slab& b) { return a.base < b.base; }),
                     slab);
      s.fresh = m;
      s.fresh_end = m + kSlabBytes;
    }
    p = std::exchange(s.fresh, s.fresh + n);
  }
  s.Lend(s.Find(p));
  return p;
}

void Free(void* p) {
  if (!p) return;
  Slabs& s = Instance();
  std::unique_lock lock(s.mu);
  Slab* slab = s.Find(p);
  if (!slab) {
    lock.unlock();
    ::operator delete(p);
    return;
  }
  s.Return(slab);
  auto* b = static_cast<FreeBlock*>(p);
  b->next = s.free;
  s.free = b;
}

void Park(void* state, const void* owner) {
  Slabs& s = Instance();
  std::lock_guard lock(s.mu);
  Parking& parking = s.parked[owner];
  parking.push_back(state);
  std::push_heap(parking.begin(), parking.end(), std::greater<>{});
  ++s.parked_count;
  s.Return(s.Find(state));
}

void* Unpark(const void* owner) {
  Slabs& s = Instance();
  std::lock_guard lock(s.mu);
  auto it = s.parked.find(owner);
  if (it == s.parked.end() || it->second.empty()) return nullptr;
  Parking& parking = it->second;
  std::pop_heap(parking.begin(), parking.end(), std::greater<>{});
  void* state = parking.back();
  parking.pop_back();
  --s.parked_count;
  s.Lend(s.Find(state));
  return state;
}

void SetStateDestructor(void (*destroy)(void*)) {
  Slabs& s = Instance();
  std::lock_guard lock(s.mu);
  s.destroy = destroy;
}

std::size_t ReleaseQuietSlabs(Clock::duration quiet, std::size_t reserve) {
  Slabs& s = Instance();
  std::vector<void*> freed;
  {
    std::lock_guard lock(s.mu);
    const auto now = Clock::now();
    std::size_t kept = 0;
    for (Slab& slab : s.slabs) {
      if (slab.live != 0 || now - slab.idle_since < quiet) continue;
      if (kept < reserve) {
        ++kept;
        continue;
      }
      slab.doomed = true;
      freed.push_back(reinterpret_cast<void*>(slab.base));
    }
    if (freed.empty()) return 0;
    for (auto it = s.parked.begin(); it != s.parked.end();) {
      Parking& parking = it->second;
      const auto kept_end = std::partition(parking.begin(), parking.end(), [&](void* p) { return !s.Doomed(p); });
      for (auto p = kept_end; p != parking.end(); ++p) {
        if (s.destroy) s.destroy(*p);
      }
      s.parked_count -= static_cast<std::size_t>(parking.end() - kept_end);
      parking.erase(kept_end, parking.end());
      std::make_heap(parking.begin(), parking.end(), std::greater<>{});
      it = parking.empty() ? s.parked.erase(it) : std::next(it);
    }
    FreeBlock** link = &s.free;
    while (*link) {
      if (s.Doomed(*link)) {
        *link = (*link)->next;
      } else {
        link = &(*link)->next;
      }
    }
    if (s.Doomed(s.fresh)) s.fresh = s.fresh_end = nullptr;
    std::erase_if(s.slabs, [](const Slab& slab) { return slab.doomed; });
  }
  for (void* m : freed) ::operator delete (m, std::align_val_t{kLine});
  return freed.size();
}

std::size_t ReleaseQuietSlabs() { return ReleaseQuietSlabs(std::chrono::milliseconds(500), 1); }

std::size_t InUse() {
  Slabs& s = Instance();
  std::lock_guard lock(s.mu);
  return s.in_use;
}

std::size_t Parked() {
  Slabs& s = Instance();
  std::lock_guard lock(s.mu);
  return s.parked_count;
}

std::size_t SlabCount() {
  Slabs& s = Instance();
  std::lock_guard lock(s.mu);
  return s.slabs.size();
}

bool FromSlabs(const void* p) {
  Slabs& s = Instance();
  std::lock_guard lock(s.mu);
  return s.Find(p) != nullptr;
}

}  // namespace zelk::asio_states
