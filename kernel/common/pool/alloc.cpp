#include "kernel/common/pool/alloc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>

namespace zelk::pool {
namespace {

// Idle regions kept per class: about 4 MiB per class at most, never fewer than 16.
size_t IdleLimit(size_t cls_size) { return std::max<size_t>(16, (4u << 20) / cls_size); }
// Idle regions a thread keeps per class: about 128 KiB, at least 2.
size_t ThreadLimit(size_t cls_size) { return std::clamp<size_t>((128u << 10) / cls_size, 2, kMaxThreadCached); }

size_t ClassIndex(size_t cap) { return static_cast<size_t>(std::countr_zero(cap)) - 6; }

std::byte* Allocate(size_t n) { return static_cast<std::byte*>(::operator new(n)); }
void Free(std::byte* p) { ::operator delete(p); }

struct FreeList {
  std::mutex mu;
  std::vector<std::byte*> idle;
  size_t limit = 0;
  ~FreeList() {
    for (auto* p : idle) Free(p);
  }
};

}  // namespace

struct DefaultAllocator::Shared {
  FreeList lists[kClassCount];
  std::atomic<bool> alive{true};  // false once the allocator is gone

  Shared() {
    for (size_t i = 0; i < kClassCount; ++i) lists[i].limit = IdleLimit(kMinClass << i);
  }

  // Moves up to `want` idle regions of class i to `out`; returns how many.
  size_t Take(size_t i, std::byte** out, size_t want) {
    auto& list = lists[i];
    std::lock_guard lock(list.mu);
    size_t n = std::min(want, list.idle.size());
    std::copy(list.idle.end() - static_cast<ptrdiff_t>(n), list.idle.end(), out);
    list.idle.resize(list.idle.size() - n);
    return n;
  }

  // Keeps as many of the n regions as the list has room for and frees the rest.
  void Give(size_t i, std::byte* const* in, size_t n) {
    auto& list = lists[i];
    size_t kept;
    {
      std::lock_guard lock(list.mu);
      kept = std::min(n, list.limit - std::min(list.limit, list.idle.size()));
      list.idle.insert(list.idle.end(), in, in + kept);
    }
    for (size_t k = kept; k < n; ++k) Free(in[k]);
  }
};

namespace {

using Shared = DefaultAllocator::Shared;

struct ClassCache {
  std::array<std::byte*, kMaxThreadCached> items{};
  size_t count = 0;
  size_t limit = 0;
};

// One allocator's regions in one thread.
struct CacheSlot {
  uint64_t owner = 0;  // the allocator's id; 0: unused
  std::shared_ptr<Shared> shared;
  std::array<ClassCache, kClassCount> classes{};

  void Assign(uint64_t id, const std::shared_ptr<Shared>& s) {
    owner = id;
    shared = s;
    for (size_t i = 0; i < kClassCount; ++i) classes[i].limit = ThreadLimit(kMinClass << i);
  }

  // Hands every cached region back (or frees them when the allocator is gone).
  void Flush() {
    if (!owner) return;
    bool alive = shared->alive.load(std::memory_order_acquire);
    for (size_t i = 0; i < kClassCount; ++i) {
      auto& c = classes[i];
      if (alive) {
        shared->Give(i, c.items.data(), c.count);
      } else {
        for (size_t k = 0; k < c.count; ++k) Free(c.items[k]);
      }
      c.count = 0;
    }
    owner = 0;
    shared.reset();
  }
};

// Set when the thread's cache is destroyed: a region returned later (by another thread-local
// object's destructor) goes to the shared list.
thread_local bool t_cache_gone = false;

class ThreadCache {
 public:
  ~ThreadCache() {
    t_cache_gone = true;
    for (auto& s : slots_) s.Flush();
  }

  CacheSlot* Find(uint64_t id) {
    for (auto& s : slots_) {
      if (s.owner == id) return &s;
    }
    return nullptr;
  }

  // The slot of the allocator, taking a free one (or one of an allocator that is gone);
  // nullptr when the thread already serves as many allocators as it has slots.
  CacheSlot* FindOrAssign(uint64_t id, const std::shared_ptr<Shared>& shared) {
    if (CacheSlot* s = Find(id)) return s;
    for (auto& s : slots_) {
      if (!s.owner || !s.shared->alive.load(std::memory_order_acquire)) {
        s.Flush();
        s.Assign(id, shared);
        return &s;
      }
    }
    return nullptr;
  }

 private:
  std::array<CacheSlot, 2> slots_;  // the process-wide allocator and one more
};

thread_local ThreadCache t_cache;

CacheSlot* LocalSlot(uint64_t id, const std::shared_ptr<Shared>& shared) {
  if (t_cache_gone) return nullptr;
  return t_cache.FindOrAssign(id, shared);
}

std::atomic<uint64_t> g_next_id{1};

}  // namespace

DefaultAllocator::DefaultAllocator()
    : id_(g_next_id.fetch_add(1, std::memory_order_relaxed)), shared_(std::make_shared<Shared>()) {}

DefaultAllocator::~DefaultAllocator() {
  shared_->alive.store(false, std::memory_order_release);
  if (!t_cache_gone) {
    if (CacheSlot* s = t_cache.Find(id_)) s->Flush();
  }
  // Other threads' caches free their regions of this allocator when they flush.
}

Region DefaultAllocator::Get(size_t size) {
  if (size == 0) return {};
  if (size > kMaxClass) return {Allocate(size), size, size};
  size_t cls = std::max(kMinClass, std::bit_ceil(size));
  size_t i = ClassIndex(cls);
  std::byte* p = nullptr;
  if (CacheSlot* slot = LocalSlot(id_, shared_)) {
    auto& c = slot->classes[i];
    if (c.count == 0) c.count = shared_->Take(i, c.items.data(), c.limit / 2);
    if (c.count) p = c.items[--c.count];
  } else {
    shared_->Take(i, &p, 1);
  }
  if (!p) p = Allocate(cls);
  return {p, size, cls};
}

Result<void> DefaultAllocator::Put(Region region) {
  size_t cap = region.cap;
  // Regions no class holds are freed here, since nobody else would (oversize regions of Get
  // among them).
  if (cap > kMaxClass || cap < kMinClass || !std::has_single_bit(cap)) {
    if (region.data) Free(region.data);
    if (cap != 0 && cap <= kMaxClass && !std::has_single_bit(cap))
      return Fail(Error("allocator Put() incorrect buffer size"));
    return {};
  }
  if (!region.data) return {};
  size_t i = ClassIndex(cap);
  if (CacheSlot* slot = LocalSlot(id_, shared_)) {
    auto& c = slot->classes[i];
    if (c.count == c.limit) {
      // Full: the older half goes to the shared list.
      size_t half = c.limit / 2;
      shared_->Give(i, c.items.data(), half);
      std::copy(c.items.begin() + static_cast<ptrdiff_t>(half), c.items.begin() + static_cast<ptrdiff_t>(c.count),
                c.items.begin());
      c.count -= half;
    }
    c.items[c.count++] = region.data;
    return {};
  }
  shared_->Give(i, &region.data, 1);
  return {};
}

size_t DefaultAllocator::SharedIdleCount(size_t class_index) const {
  auto& list = shared_->lists[class_index];
  std::lock_guard lock(list.mu);
  return list.idle.size();
}

size_t DefaultAllocator::IdleCount(size_t class_index) const {
  size_t n = SharedIdleCount(class_index);
  if (!t_cache_gone) {
    if (CacheSlot* s = t_cache.Find(id_)) n += s->classes[class_index].count;
  }
  return n;
}

std::unique_ptr<DefaultAllocator> NewAllocator() { return std::make_unique<DefaultAllocator>(); }

DefaultAllocator& Default() {
  static auto* a = new DefaultAllocator();  // lives until exit: regions may be returned late
  return *a;
}

Result<Region> GetChecked(long long size) {
  if (size < 0) return Fail(Error("alloc.Get: len out of range", ErrorKind::kFault));
  return Default().Get(static_cast<size_t>(size));
}

void ByteBuffer::Write(std::span<const std::byte> p) { data_.insert(data_.end(), p.begin(), p.end()); }

size_t ByteBuffer::Read(std::span<std::byte> p) {
  size_t n = std::min(p.size(), Len());
  if (n) std::memcpy(p.data(), data_.data() + read_, n);
  read_ += n;
  if (read_ == data_.size()) Reset();
  return n;
}

namespace {
std::mutex g_buffers_mu;
std::vector<std::unique_ptr<ByteBuffer>>& Buffers() {
  static auto* v = new std::vector<std::unique_ptr<ByteBuffer>>();
  return *v;
}
}  // namespace

std::unique_ptr<ByteBuffer> GetBuffer() {
  std::lock_guard lock(g_buffers_mu);
  auto& v = Buffers();
  if (v.empty()) return std::make_unique<ByteBuffer>();
  auto b = std::move(v.back());
  v.pop_back();
  return b;
}

void PutBuffer(std::unique_ptr<ByteBuffer> buffer) {
  if (!buffer) return;
  buffer->Reset();
  std::lock_guard lock(g_buffers_mu);
  if (Buffers().size() < 64) Buffers().push_back(std::move(buffer));
}

}  // namespace zelk::pool
