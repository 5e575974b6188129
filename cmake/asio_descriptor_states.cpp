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
  bool doomed = false;           // released, freed once its release's barriers have run
  bool pinned = false;           // holds a state parked by a reactor no barrier reaches
  std::uint64_t release = 0;     // the release that took it
};

// A reactor's parked states, a min-heap by address.
using Parking = std::vector<void*>;

// Released slabs and their states, waiting for the barriers of the reactors that parked them.
struct Release {
  std::vector<std::uintptr_t> slabs;
  std::vector<void*> states;
  std::vector<const void*> owing;  // reactors whose barriers have not run yet
};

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
  std::unordered_map<std::uint64_t, Release> releases;
  std::uint64_t last_release = 0;
  // Reactors whose queues barriers can be posted to, by key; taken after mu, never before.
  std::mutex served_mu;
  std::unordered_map<const void*, std::function<void(std::function<void()>)>> served;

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
    Hold(s);
  }

  void Return(Slab* s) {
    if (!s) return;
    --in_use;
    Unhold(s);
  }

  // A block out of every list for a while (a state being destroyed outside the lock) counts as
  // live, so that no release takes its slab under it.
  void Hold(Slab* s) {
    if (s) ++s->live;
  }
  void Unhold(Slab* s) {
    if (s && --s->live == 0) s->idle_since = Clock::now();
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

void ServeReleases(const void* owner, std::function<void(std::function<void()>)> post) {
  Slabs& s = Instance();
  std::lock_guard lock(s.served_mu);
  s.served[owner] = std::move(post);
}

namespace {

void Finish(Release& release) {
  Slabs& s = Instance();
  for (void* p : release.states) {
    if (s.destroy) s.destroy(p);
  }
  for (std::uintptr_t m : release.slabs) ::operator delete (reinterpret_cast<void*>(m), std::align_val_t{kLine});
}

// `owner` no longer owes release `id` its barrier; the release's last barrier takes its slabs
// out (the states are destroyed and the slabs freed by the caller, outside the lock).
void Settle(Slabs& s, std::unordered_map<std::uint64_t, Release>::iterator it, const void* owner,
            std::vector<Release>& done) {
  auto& owing = it->second.owing;
  const auto at = std::find(owing.begin(), owing.end(), owner);
  if (at == owing.end()) return;
  owing.erase(at);
  if (!owing.empty()) return;
  const std::uint64_t id = it->first;
  done.push_back(std::move(it->second));
  s.releases.erase(it);
  std::erase_if(s.slabs, [&](const Slab& slab) { return slab.doomed && slab.release == id; });
}

void BarrierRan(std::uint64_t id, const void* owner) {
  Slabs& s = Instance();
  std::vector<Release> done;
  {
    std::lock_guard lock(s.mu);
    if (auto it = s.releases.find(id); it != s.releases.end()) Settle(s, it, owner, done);
  }
  for (Release& release : done) Finish(release);
}

}  // namespace

void WithdrawReleases(const void* owner) {
  Slabs& s = Instance();
  {
    std::lock_guard lock(s.served_mu);
    s.served.erase(owner);
  }
  // Its queue is gone: nothing of it can name a state any more, and its parked states, which
  // its reactor will not take again, are destroyed.
  std::vector<Release> done;
  Parking parking;
  {
    std::lock_guard lock(s.mu);
    for (auto it = s.releases.begin(); it != s.releases.end();) {
      auto next = std::next(it);
      Settle(s, it, owner, done);
      it = next;
    }
    if (auto it = s.parked.find(owner); it != s.parked.end()) {
      parking = std::move(it->second);
      s.parked.erase(it);
      s.parked_count -= parking.size();
      for (void* p : parking) s.Hold(s.Find(p));
    }
  }
  for (Release& release : done) Finish(release);
  if (parking.empty()) return;
  for (void* p : parking) {
    if (s.destroy) s.destroy(p);
  }
  std::lock_guard lock(s.mu);
  for (void* p : parking) {
    s.Unhold(s.Find(p));
    auto* b = static_cast<FreeBlock*>(p);
    b->next = s.free;
    s.free = b;
  }
}

std::size_t ReleaseQuietSlabs(Clock::duration quiet, std::size_t reserve) {
  Slabs& s = Instance();
  std::uint64_t id = 0;
  std::vector<const void*> owners;
  std::vector<std::uintptr_t> free_now;
  std::size_t released = 0;
  {
    std::lock_guard lock(s.mu);
    std::unordered_map<const void*, bool> served;
    {
      std::lock_guard served_lock(s.served_mu);
      for (const auto& [owner, post] : s.served) served[owner] = true;
    }
    // A slab holding a state parked by a reactor that no barrier reaches stays.
    for (Slab& slab : s.slabs) slab.pinned = false;
    for (const auto& [owner, parking] : s.parked) {
      if (served.contains(owner)) continue;
      for (void* p : parking) {
        if (Slab* slab = s.Find(p)) slab->pinned = true;
      }
    }
    const auto now = Clock::now();
    std::size_t kept = 0;
    id = ++s.last_release;
    for (Slab& slab : s.slabs) {
      if (slab.doomed || slab.pinned || slab.live != 0 || now - slab.idle_since < quiet) continue;
      if (kept < reserve) {
        ++kept;
        continue;
      }
      slab.doomed = true;
      slab.release = id;
      ++released;
    }
    if (released == 0) return 0;
    // Nothing of a released slab is handed out again: its parked states wait for the barriers
    // outside the reactors' reach, its free blocks and fresh part are dropped.
    Release release;
    for (auto it = s.parked.begin(); it != s.parked.end();) {
      Parking& parking = it->second;
      const auto kept_end = std::partition(parking.begin(), parking.end(), [&](void* p) { return !s.Doomed(p); });
      if (kept_end != parking.end()) owners.push_back(it->first);
      release.states.insert(release.states.end(), kept_end, parking.end());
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
    for (const Slab& slab : s.slabs) {
      if (slab.doomed && slab.release == id) release.slabs.push_back(slab.base);
    }
    if (owners.empty()) {
      // Only destroyed states' blocks: no reactor can name them.
      std::erase_if(s.slabs, [&](const Slab& slab) { return slab.doomed && slab.release == id; });
      free_now = std::move(release.slabs);
    } else {
      release.owing = owners;
      s.releases.emplace(id, std::move(release));
    }
  }
  for (std::uintptr_t m : free_now) ::operator delete (reinterpret_cast<void*>(m), std::align_val_t{kLine});
  // Two hops: the first runs once the thread has put what its reactor last read into the
  // queue (a socket closed from another thread while the reactor waited), the second after
  // all of that.
  std::vector<const void*> withdrawn;
  {
    std::lock_guard served_lock(s.served_mu);
    for (const void* owner : owners) {
      auto it = s.served.find(owner);
      if (it == s.served.end()) {
        withdrawn.push_back(owner);
        continue;
      }
      it->second([post = it->second, id, owner] { post([id, owner] { BarrierRan(id, owner); }); });
    }
  }
  // Withdrawn meanwhile, so its queue is gone.
  for (const void* owner : withdrawn) BarrierRan(id, owner);
  return released;
}

std::size_t PostToServed(const std::function<void()>& task) {
  Slabs& s = Instance();
  std::lock_guard served_lock(s.served_mu);
  // In two hops, as a release's barriers: the second is queued behind their second.
  for (const auto& [owner, post] : s.served) post([post, task] { post(task); });
  return s.served.size();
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
