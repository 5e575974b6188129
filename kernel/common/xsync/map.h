// Map: the kernel's concurrent hash map, generic over key and value.
//
// Lookups take no lock and allocate nothing: they read the current table, the bucket chain and
// the immutable entries with acquire loads while the thread is pinned in the reclamation epoch
// (ebr.h). Writers lock the root bucket of one chain. The table doubles when an insert finds
// its chain full and the map is over its load limit, halves when deletes empty it, and writers
// that arrive during a resize help move buckets before they retry. Design notes: README.md.
//
// Functions handed to the map (LoadOrStoreFn, LoadOrCompute, Compute, DeleteMatching) run
// under a bucket lock: they may Load from the same map but must not write to it.
//
// Removed entries (their key and value) are destroyed later, when no reader can still see
// them, on the thread that removed them at the end of one of its later writes (with no map
// lock held). A value's destructor must therefore not take a lock that callers may hold while
// they write to a map.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/common/xsync/block_cache.h"
#include "kernel/common/xsync/bucket_mutex.h"
#include "kernel/common/xsync/ebr.h"
#include "kernel/common/xsync/hash.h"

namespace zelk::xsync {

// What a Compute function asks for.
enum ComputeOp : int {
  OpCancel = 0,  // leave the entry as it is
  OpUpdate = 1,  // store the returned value, inserting when absent
  OpDelete = 2,  // remove the entry
};

// A census of a map's current table, for diagnostics.
struct MapStats {
  int64_t RootBuckets = 0;
  int64_t TotalBuckets = 0;
  int64_t EmptyBuckets = 0;
  int64_t Capacity = 0;
  int64_t Size = 0;
  int64_t Counter = 0;
  int64_t CounterLen = 0;
  int64_t MinEntries = 0;
  int64_t MaxEntries = 0;
  int64_t TotalGrowths = 0;
  int64_t TotalShrinks = 0;

  std::string ToString() const;
};

// The smaller of the CPUs this process may run on and the machine's logical processors.
uint32_t Parallelism();
// parallelism - 1 clamped to 1..31: the cap on tasks that help one resize.
int32_t MaxResizeHelpersFor(uint32_t parallelism);
// MaxResizeHelpersFor(Parallelism()), computed once.
int32_t MaxResizeHelpers();

namespace mapdetail {

inline constexpr int kEntriesPerBucket = 5;
inline constexpr uint64_t kMetaMask = 0x8080808080ULL;  // top bit of the 5 slot bytes
inline constexpr uint64_t kLowBytes = 0x0101010101010101ULL;
inline constexpr uint64_t kResizing = 0x20;  // bit 5 of resizeCtl
inline constexpr uint64_t kHelperMask = 31;
inline constexpr int kDefaultMinTableLen = 32;

inline uint64_t Broadcast(uint8_t b) { return kLowBytes * b; }
// Marks (bit 7) the slot bytes of w that may be zero; may mark a non-zero byte above a zero one,
// which the key comparison rules out.
inline uint64_t MarkZeroBytes(uint64_t w) { return (w - kLowBytes) & ~w & kMetaMask; }
inline int FirstMarkedByteIndex(uint64_t w) { return __builtin_ctzll(w) >> 3; }
inline uint64_t SetByte(uint64_t w, uint8_t b, int idx) {
  int shift = idx << 3;
  return (w & ~(0xffULL << shift)) | (static_cast<uint64_t>(b) << shift);
}
inline uint64_t H1(uint64_t h) { return h >> 7; }
inline uint8_t H2(uint64_t h) { return static_cast<uint8_t>((h & 0x7f) | 0x80); }
inline size_t StripeCount(size_t buckets) { return std::clamp<size_t>(buckets >> 10, 8, 32); }

struct alignas(64) CounterStripe {
  std::atomic<int64_t> c{0};
  char pad[56] = {};
};
static_assert(sizeof(CounterStripe) == 64);

// One cache line: meta word, five entry slots, the overflow link and the chain lock.
template <class Entry>
struct alignas(64) Bucket {
  std::atomic<uint64_t> meta{0};
  std::atomic<Entry*> entries[kEntriesPerBucket] = {};
  std::atomic<Bucket*> next{nullptr};
  BucketMutex mu;  // locked only in root buckets; guards the whole chain
};

// One generation of the table. Its arrays and seed never change once published.
template <class Entry>
struct Table {
  Bucket<Entry>* buckets = nullptr;
  size_t len = 0;  // power of two
  CounterStripe* stripes = nullptr;
  size_t stripeLen = 0;  // power of two
  uint64_t seed = 0;
  // Set when the table is retired by a clear (its entries are in no other table) or when the
  // map is destroyed; a table replaced by a grow or shrink hands its entries on instead.
  bool freeEntries = false;

  void AddSize(size_t bucketIdx, int64_t delta) {
    stripes[bucketIdx & (stripeLen - 1)].c.fetch_add(delta, std::memory_order_relaxed);
  }
  int64_t SumSize() const {
    int64_t s = 0;
    for (size_t i = 0; i < stripeLen; ++i) s += stripes[i].c.load(std::memory_order_relaxed);
    return s;
  }
};

template <class Entry>
Table<Entry>* NewTable(size_t len, uint64_t seed) {
  auto* t = new Table<Entry>;
  t->buckets = new Bucket<Entry>[len]();
  t->len = len;
  t->stripeLen = StripeCount(len);
  t->stripes = new CounterStripe[t->stripeLen]();
  t->seed = seed;
  return t;
}

template <class Entry>
void DeleteTable(void* p) {
  auto* t = static_cast<Table<Entry>*>(p);
  for (size_t i = 0; i < t->len; ++i) {
    Bucket<Entry>* b = &t->buckets[i];
    bool root = true;
    while (b != nullptr) {
      if (t->freeEntries) {
        for (auto& slot : b->entries) delete slot.load(std::memory_order_relaxed);
      }
      Bucket<Entry>* next = b->next.load(std::memory_order_relaxed);
      if (!root) delete b;
      root = false;
      b = next;
    }
  }
  delete[] t->buckets;
  delete[] t->stripes;
  delete t;
}

[[noreturn]] void FatalResizeHint(int hint);

}  // namespace mapdetail

struct MapTestPeer;

template <class K, class V>
class Map {
 public:
  using key_type = K;
  using mapped_type = V;

  Map() = default;
  ~Map() {
    TableT* t = table_.load(std::memory_order_relaxed);
    if (t != nullptr) {
      t->freeEntries = true;
      mapdetail::DeleteTable<Entry>(t);
    }
  }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // (value, true) when the key is present, else (V{}, false). Never blocks.
  std::pair<V, bool> Load(const K& key) const {
    ebr::Guard g;
    TableT* t = CurrentTable();
    uint64_t h = HashKey(t->seed, key);
    const Entry* e = Find(&t->buckets[mapdetail::H1(h) & (t->len - 1)], mapdetail::H2(h), key);
    if (e != nullptr) return {e->value, true};
    return {V{}, false};
  }

  // Afterwards the key maps to the value.
  void Store(const K& key, V value) {
    DoCompute<Result::kNone>(
        key, [&](const V&, bool) { return std::pair<V, ComputeOp>(std::move(value), OpUpdate); }, PreScan::kNone);
  }

  // Present: (present value, true), nothing changes. Absent: stores value, returns (value, false).
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    return DoCompute<Result::kPrevious>(
        key,
        [&](const V&, bool loaded) {
          if (loaded) return std::pair<V, ComputeOp>(V{}, OpCancel);
          return std::pair<V, ComputeOp>(std::move(value), OpUpdate);
        },
        PreScan::kReturnIfPresent);
  }

  // As LoadOrStore with the value from fn(), which runs only when the key is absent (under the
  // bucket lock, so at most one caller creates the value).
  template <class Fn>
  std::pair<V, bool> LoadOrStoreFn(const K& key, Fn&& fn) {
    return DoCompute<Result::kPrevious>(
        key,
        [&](const V&, bool loaded) {
          if (loaded) return std::pair<V, ComputeOp>(V{}, OpCancel);
          return std::pair<V, ComputeOp>(fn(), OpUpdate);
        },
        PreScan::kReturnIfPresent);
  }

  // fn() -> (value, cancel). Present: (present value, true). Absent: stores fn's value and
  // returns (value, false), or stores nothing and returns (V{}, false) when cancelled.
  template <class Fn>
  std::pair<V, bool> LoadOrCompute(const K& key, Fn&& fn) {
    return DoCompute<Result::kPrevious>(
        key,
        [&](const V&, bool loaded) {
          if (loaded) return std::pair<V, ComputeOp>(V{}, OpCancel);
          auto [v, cancel] = fn();
          if (cancel) return std::pair<V, ComputeOp>(V{}, OpCancel);
          return std::pair<V, ComputeOp>(std::move(v), OpUpdate);
        },
        PreScan::kReturnIfPresent);
  }

  // Stores in any case; (previous value, true) when there was one, else (value, false).
  std::pair<V, bool> LoadAndStore(const K& key, V value) {
    return DoCompute<Result::kPrevious>(
        key, [&](const V&, bool) { return std::pair<V, ComputeOp>(std::move(value), OpUpdate); }, PreScan::kNone);
  }

  // Present: removes it and returns (value, true); absent: (V{}, false) without locking.
  std::pair<V, bool> LoadAndDelete(const K& key) {
    return DoCompute<Result::kPrevious>(
        key, [](const V&, bool) { return std::pair<V, ComputeOp>(V{}, OpDelete); }, PreScan::kGiveUpIfAbsent);
  }

  void Delete(const K& key) {
    DoCompute<Result::kNone>(
        key, [](const V&, bool) { return std::pair<V, ComputeOp>(V{}, OpDelete); }, PreScan::kGiveUpIfAbsent);
  }

  // fn(current value or V{}, present) -> (new value, op). Returns:
  //   present: OpUpdate (new, true); OpCancel (current, true); OpDelete (removed, false);
  //   absent:  OpUpdate (new, true), inserted; otherwise (V{}, false).
  template <class Fn>
  std::pair<V, bool> Compute(const K& key, Fn&& fn) {
    return DoCompute<Result::kNew>(
        key, [&](const V& v, bool loaded) { return std::pair<V, ComputeOp>(fn(v, loaded)); }, PreScan::kNone);
  }

  // Visits every entry: each chain is copied under its lock and visited with no lock held, so
  // the visitor may call anything on this map. fn(key, value) returns false to stop.
  template <class Fn>
  void Range(Fn&& fn) const {
    ebr::Guard g;
    TableT* t = CurrentTable();
    constexpr size_t kInline = 16 * mapdetail::kEntriesPerBucket;
    const Entry* local[kInline];
    std::vector<const Entry*> spill;
    for (size_t i = 0; i < t->len; ++i) {
      BucketT* root = &t->buckets[i];
      size_t n = 0;
      {
        std::lock_guard lk(root->mu);
        for (BucketT* b = root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
          for (auto& slot : b->entries) {
            const Entry* e = slot.load(std::memory_order_relaxed);
            if (e == nullptr) continue;
            if (n < kInline) {
              local[n] = e;
            } else {
              spill.push_back(e);
            }
            ++n;
          }
        }
      }
      for (size_t k = 0; k < n; ++k) {
        const Entry* e = k < kInline ? local[k] : spill[k - kInline];
        if (!fn(e->key, e->value)) return;
      }
      spill.clear();
    }
  }

  // Visits every entry without any lock: no consistency, never delays a writer.
  template <class Fn>
  void RangeRelaxed(Fn&& fn) const {
    ebr::Guard g;
    TableT* t = CurrentTable();
    for (size_t i = 0; i < t->len; ++i) {
      for (BucketT* b = &t->buckets[i]; b != nullptr; b = b->next.load(std::memory_order_acquire)) {
        uint64_t meta = b->meta.load(std::memory_order_acquire);
        for (uint64_t m = meta & mapdetail::kMetaMask; m != 0; m &= m - 1) {
          const Entry* e = b->entries[mapdetail::FirstMarkedByteIndex(m)].load(std::memory_order_acquire);
          if (e == nullptr) continue;
          if (!fn(e->key, e->value)) return;
        }
      }
    }
  }

  // Sequences over the map: calling one with a visitor runs Range (RangeRelaxed) with it.
  auto All() const {
    return [this](auto&& fn) { this->Range(fn); };
  }
  auto AllRelaxed() const {
    return [this](auto&& fn) { this->RangeRelaxed(fn); };
  }

  // fn(key, value) -> (delete, stop) runs under each chain's lock. Returns the number removed.
  template <class Fn>
  int64_t DeleteMatching(Fn&& fn) {
    ebr::Guard g;
    int64_t removed = 0;
    bool shrinkWanted = false;
  restart:
    TableT* t = CurrentTable();
    for (size_t i = 0; i < t->len; ++i) {
      BucketT* root = &t->buckets[i];
      std::unique_lock lk(root->mu);
      uint64_t ctl = resize_ctl_.load();
      if ((ctl & mapdetail::kResizing) != 0) {
        lk.unlock();
        HelpResize(ctl >> 5);
        goto restart;
      }
      if (table_.load() != t) {
        lk.unlock();
        goto restart;
      }
      int64_t chainRemoved = 0;
      bool stop = false;
      for (BucketT* b = root; b != nullptr && !stop; b = b->next.load(std::memory_order_relaxed)) {
        for (int s = 0; s < mapdetail::kEntriesPerBucket; ++s) {
          Entry* e = b->entries[s].load(std::memory_order_relaxed);
          if (e == nullptr) continue;
          auto [del, st] = fn(std::as_const(e->key), std::as_const(e->value));
          if (del) {
            uint64_t meta = mapdetail::SetByte(b->meta.load(std::memory_order_relaxed), 0, s);
            b->meta.store(meta, std::memory_order_release);
            b->entries[s].store(nullptr, std::memory_order_release);
            RetireEntry(e);
            ++chainRemoved;
            if (meta == 0) shrinkWanted = true;
          }
          if (st) {
            stop = true;
            break;
          }
        }
      }
      lk.unlock();
      if (chainRemoved != 0) {
        t->AddSize(i, -chainRemoved);
        removed += chainRemoved;
      }
      if (stop) break;
    }
    if (shrinkWanted) Resize(t, Hint::kShrink);
    return removed;
  }

  // Replaces the table by an empty one. If a resize is running (or another task claims one
  // first), only helps or waits for it: the map is then not emptied.
  void Clear() {
    ebr::Guard g;
    Resize(CurrentTable(), Hint::kClear);
  }

  // Number of entries: a momentary sum of the counter stripes.
  int64_t Size() const {
    ebr::Guard g;
    return CurrentTable()->SumSize();
  }

  MapStats Stats() const {
    ebr::Guard g;
    MapStats s;
    s.TotalGrowths = total_growths_.load();
    s.TotalShrinks = total_shrinks_.load();
    TableT* t = CurrentTable();
    s.RootBuckets = static_cast<int64_t>(t->len);
    s.Counter = t->SumSize();
    s.CounterLen = static_cast<int64_t>(t->stripeLen);
    s.MinEntries = INT64_MAX;
    for (size_t i = 0; i < t->len; ++i) {
      int64_t chain = 0;
      for (BucketT* b = &t->buckets[i]; b != nullptr; b = b->next.load(std::memory_order_acquire)) {
        ++s.TotalBuckets;
        s.Capacity += mapdetail::kEntriesPerBucket;
        int64_t inBucket = 0;
        for (auto& slot : b->entries) {
          if (slot.load(std::memory_order_acquire) != nullptr) ++inBucket;
        }
        s.Size += inBucket;
        chain += inBucket;
        if (inBucket == 0) ++s.EmptyBuckets;
      }
      s.MinEntries = std::min(s.MinEntries, chain);
      s.MaxEntries = std::max(s.MaxEntries, chain);
    }
    return s;
  }

 private:
  friend struct MapTestPeer;

  struct Entry {
    K key;
    V value;

    static void* operator new(size_t n) { return blockcache::Alloc(n); }
    static void operator delete(void* p, size_t n) { blockcache::Free(p, n); }
  };
  static_assert(alignof(Entry) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  using BucketT = mapdetail::Bucket<Entry>;
  using TableT = mapdetail::Table<Entry>;

  enum class PreScan { kNone, kReturnIfPresent, kGiveUpIfAbsent };
  enum class Result { kNone, kPrevious, kNew };
  enum class Hint : int { kGrow = 0, kShrink = 1, kClear = 2 };

  TableT* CurrentTable() const {
    TableT* t = table_.load(std::memory_order_acquire);
    if (t == nullptr) [[unlikely]]
      t = InitSlow();
    return t;
  }

  TableT* InitSlow() const {
    std::call_once(init_once_, [this] {
      if (min_table_len_ == 0) min_table_len_ = mapdetail::kDefaultMinTableLen;
      TableT* t = mapdetail::NewTable<Entry>(static_cast<size_t>(min_table_len_), maphash::MakeSeed());
      min_table_len_ = static_cast<int>(t->len);
      table_.store(t, std::memory_order_release);
    });
    return table_.load(std::memory_order_acquire);
  }

  // Lock-free search of one chain.
  static const Entry* Find(const BucketT* root, uint8_t h2, const K& key) {
    uint64_t h2w = mapdetail::Broadcast(h2);
    for (const BucketT* b = root; b != nullptr; b = b->next.load(std::memory_order_acquire)) {
      uint64_t meta = b->meta.load(std::memory_order_acquire);
      for (uint64_t m = mapdetail::MarkZeroBytes(meta ^ h2w); m != 0; m &= m - 1) {
        const Entry* e = b->entries[mapdetail::FirstMarkedByteIndex(m)].load(std::memory_order_acquire);
        if (e != nullptr && e->key == key) return e;
      }
    }
    return nullptr;
  }

  static void RetireEntry(Entry* e) { ebr::Retire(ebr::tRecord, e, &DeleteEntry); }
  static void DeleteEntry(void* p) { delete static_cast<Entry*>(p); }

  static int64_t GrowThreshold(size_t len) {
    return static_cast<int64_t>(static_cast<double>(len) * mapdetail::kEntriesPerBucket * 0.75);
  }

  // The write path of every single-key operation. fn(value, present) -> (value, op) runs at
  // most once, under the root bucket lock, and no attempt starts over after it ran.
  template <Result R, class Fn>
  std::pair<V, bool> DoCompute(const K& key, Fn&& fn, PreScan mode) {
    using mapdetail::Broadcast;
    using mapdetail::FirstMarkedByteIndex;
    using mapdetail::kEntriesPerBucket;
    using mapdetail::kMetaMask;
    using mapdetail::MarkZeroBytes;
    using mapdetail::SetByte;
    constexpr bool kCompute = R == Result::kNew;

    ebr::Guard g;
    for (;;) {
      TableT* t = CurrentTable();
      uint64_t h = HashKey(t->seed, key);
      size_t idx = mapdetail::H1(h) & (t->len - 1);
      BucketT* root = &t->buckets[idx];
      uint8_t h2 = mapdetail::H2(h);

      if (mode != PreScan::kNone) {
        const Entry* e = Find(root, h2, key);
        if (e != nullptr) {
          if (mode == PreScan::kReturnIfPresent) {
            if constexpr (R == Result::kNone)
              return {V{}, false};
            else
              return {e->value, true};
          }
        } else if (mode == PreScan::kGiveUpIfAbsent) {
          return {V{}, false};
        }
      }

      std::unique_lock lk(root->mu);
      uint64_t ctl = resize_ctl_.load();
      if ((ctl & mapdetail::kResizing) != 0) {
        lk.unlock();
        HelpResize(ctl >> 5);
        continue;
      }
      if (table_.load() != t) {
        lk.unlock();
        continue;
      }

      BucketT* freeBucket = nullptr;
      int freeSlot = 0;
      BucketT* last = root;
      uint64_t h2w = Broadcast(h2);
      for (BucketT* b = root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
        last = b;
        uint64_t meta = b->meta.load(std::memory_order_relaxed);
        for (uint64_t m = MarkZeroBytes(meta ^ h2w); m != 0; m &= m - 1) {
          int i = FirstMarkedByteIndex(m);
          Entry* e = b->entries[i].load(std::memory_order_relaxed);
          if (e == nullptr || !(e->key == key)) continue;

          auto [n, op] = fn(std::as_const(e->value), true);
          if (op == OpUpdate) {
            auto* ne = new Entry{e->key, std::move(n)};
            b->entries[i].store(ne, std::memory_order_release);
            lk.unlock();
            RetireEntry(e);
            // Both entries stay readable: this thread is pinned.
            if constexpr (R == Result::kNone)
              return {V{}, false};
            else if constexpr (kCompute)
              return {ne->value, true};
            else
              return {e->value, true};
          }
          if (op == OpDelete) {
            uint64_t nm = SetByte(meta, 0, i);
            b->meta.store(nm, std::memory_order_release);
            b->entries[i].store(nullptr, std::memory_order_release);
            lk.unlock();
            t->AddSize(idx, -1);
            RetireEntry(e);
            if (nm == 0) Resize(t, Hint::kShrink);
            if constexpr (R == Result::kNone)
              return {V{}, false};
            else
              return {e->value, !kCompute};
          }
          lk.unlock();
          if constexpr (R == Result::kNone)
            return {V{}, false};
          else
            return {e->value, true};
        }
        if (freeBucket == nullptr) {
          uint64_t empty = ~meta & kMetaMask;
          if (empty != 0) {
            freeBucket = b;
            freeSlot = FirstMarkedByteIndex(empty);
          }
        }
      }

      if (freeBucket != nullptr) {
        auto [n, op] = fn(V{}, false);
        if (op != OpUpdate) return {V{}, false};
        auto* ne = new Entry{key, std::move(n)};
        freeBucket->meta.store(SetByte(freeBucket->meta.load(std::memory_order_relaxed), h2, freeSlot),
                               std::memory_order_release);
        freeBucket->entries[freeSlot].store(ne, std::memory_order_release);
        lk.unlock();
        t->AddSize(idx, 1);
        if constexpr (R == Result::kNone)
          return {V{}, false};
        else
          return {ne->value, kCompute};
      }

      // Every slot of the chain is taken: grow first if the table is over its load limit.
      if (t->SumSize() > GrowThreshold(t->len)) {
        lk.unlock();
        Resize(t, Hint::kGrow);
        continue;
      }
      auto [n, op] = fn(V{}, false);
      if (op != OpUpdate) return {V{}, false};
      std::unique_ptr<Entry> ne(new Entry{key, std::move(n)});
      auto* nb = new BucketT;
      nb->meta.store(h2, std::memory_order_relaxed);
      nb->entries[0].store(ne.get(), std::memory_order_relaxed);
      last->next.store(nb, std::memory_order_release);
      lk.unlock();
      t->AddSize(idx, 1);
      const Entry* inserted = ne.release();
      if constexpr (R == Result::kNone)
        return {V{}, false};
      else
        return {inserted->value, kCompute};
    }
  }

  // Starts a resize of the given kind, or helps the one already running, and returns when
  // that resize is over. The caller is pinned and holds no bucket lock.
  void Resize(TableT* known, Hint hint) noexcept {
    if (hint == Hint::kShrink) {
      if (grow_only_ || known->len == static_cast<size_t>(min_table_len_) ||
          known->SumSize() > static_cast<int64_t>((known->len * 5) >> 7)) {
        return;
      }
    }
    uint64_t ctl = resize_ctl_.load();
    uint64_t seq = ctl >> 5;
    if ((seq & 1) != 0) {
      HelpResize(seq);
      return;
    }
    uint64_t base = seq << 5;
    uint64_t expected = base;
    if (!resize_ctl_.compare_exchange_strong(expected, (seq + 1) << 5)) {
      HelpResize(seq);
      return;
    }

    TableT* cur = table_.load();
    size_t n = cur->len;
    TableT* next = nullptr;
    switch (hint) {
      case Hint::kGrow:
        total_growths_.fetch_add(1);
        next = mapdetail::NewTable<Entry>(n << 1, cur->seed);
        break;
      case Hint::kShrink:
        if (!(static_cast<size_t>(min_table_len_) < n && cur->SumSize() <= static_cast<int64_t>((n * 5) >> 7))) {
          std::lock_guard lk(resize_mu_);
          resize_ctl_.store(base + 64);
          resize_cond_.notify_all();
          return;
        }
        total_shrinks_.fetch_add(1);
        next = mapdetail::NewTable<Entry>(n >> 1, cur->seed);
        break;
      case Hint::kClear:
        next = mapdetail::NewTable<Entry>(static_cast<size_t>(min_table_len_), maphash::MakeSeed());
        break;
      default:
        mapdetail::FatalResizeHint(static_cast<int>(hint));
    }

    if (hint != Hint::kClear) {
      resize_idx_.store(0);
      next_table_.store(next);
      Transfer(cur, next);
    }
    while ((resize_ctl_.load() & mapdetail::kHelperMask) != 0) std::this_thread::yield();
    table_.store(next);
    next_table_.store(nullptr);
    {
      std::lock_guard lk(resize_mu_);
      for (;;) {
        uint64_t e = base + 32;
        if (resize_ctl_.compare_exchange_strong(e, base + 64)) break;
        std::this_thread::yield();
      }
      resize_cond_.notify_all();
    }
    // Readers that loaded the old table keep using it until they leave their epoch.
    cur->freeEntries = hint == Hint::kClear;
    ebr::Retire(ebr::tRecord, cur, &mapdetail::DeleteTable<Entry>, /*big=*/true);
  }

  // Joins the resize with sequence seq if there is work and room, then waits for its end.
  void HelpResize(uint64_t seq) noexcept {
    for (;;) {
      TableT* cur = table_.load();
      TableT* next = next_table_.load();
      uint64_t ctl = resize_ctl_.load();
      if ((ctl >> 5) != seq) return;
      if (next == nullptr || next == cur) {
        std::this_thread::yield();
        continue;
      }
      for (;;) {
        ctl = resize_ctl_.load();
        if ((ctl >> 5) != seq || (ctl & mapdetail::kHelperMask) >= static_cast<uint64_t>(MaxResizeHelpers())) {
          break;
        }
        if (resize_ctl_.compare_exchange_strong(ctl, ctl + 1)) {
          Transfer(cur, next);
          resize_ctl_.fetch_sub(1);
          break;
        }
      }
      WaitForResize();
      return;
    }
  }

  void WaitForResize() {
    std::unique_lock lk(resize_mu_);
    while ((resize_ctl_.load() & mapdetail::kResizing) != 0) resize_cond_.wait(lk);
  }

  // Moves chunks of old buckets until none is left to claim. Every bucket of the new table is
  // filled by exactly one task, so the new table needs no locks.
  void Transfer(TableT* old, TableT* next) noexcept {
    const size_t copyLen = std::min(old->len, next->len);
    const int64_t chunk = std::max<int64_t>(static_cast<int64_t>(old->len >> 3) / MaxResizeHelpers(), 64);
    for (;;) {
      int64_t start = std::max<int64_t>(resize_idx_.fetch_add(chunk), 0);
      if (static_cast<size_t>(start) >= copyLen) return;
      size_t end = std::min(copyLen, static_cast<size_t>(start + chunk));
      int64_t moved = 0;
      for (size_t i = static_cast<size_t>(start); i < end; ++i) {
        for (size_t j = i; j < old->len; j += copyLen) {
          moved += TransferBucketUnsafe(&old->buckets[j], next);
        }
      }
      next->AddSize(static_cast<size_t>(start), moved);
    }
  }

  // Appends every entry of one old chain to the new table; the old chain stays as it was, so
  // readers of the old table still find everything.
  static int64_t TransferBucketUnsafe(BucketT* root, TableT* next) {
    std::lock_guard lk(root->mu);
    int64_t moved = 0;
    for (BucketT* b = root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
      for (auto& slot : b->entries) {
        Entry* e = slot.load(std::memory_order_relaxed);
        if (e == nullptr) continue;
        uint64_t h = HashKey(next->seed, e->key);
        AppendToBucket(mapdetail::H2(h), e, &next->buckets[mapdetail::H1(h) & (next->len - 1)]);
        ++moved;
      }
    }
    return moved;
  }

  // Plain stores: the new table is published later by a store into table_.
  static void AppendToBucket(uint8_t h2, Entry* e, BucketT* b) {
    for (;;) {
      uint64_t meta = b->meta.load(std::memory_order_relaxed);
      uint64_t empty = ~meta & mapdetail::kMetaMask;
      if (empty != 0) {
        int i = mapdetail::FirstMarkedByteIndex(empty);
        b->meta.store(mapdetail::SetByte(meta, h2, i), std::memory_order_relaxed);
        b->entries[i].store(e, std::memory_order_relaxed);
        return;
      }
      BucketT* n = b->next.load(std::memory_order_relaxed);
      if (n == nullptr) {
        auto* nb = new BucketT;
        nb->meta.store(h2, std::memory_order_relaxed);
        nb->entries[0].store(e, std::memory_order_relaxed);
        b->next.store(nb, std::memory_order_relaxed);
        return;
      }
      b = n;
    }
  }

  mutable std::once_flag init_once_;
  std::atomic<int64_t> total_growths_{0};
  std::atomic<int64_t> total_shrinks_{0};
  mutable std::atomic<TableT*> table_{nullptr};
  std::atomic<TableT*> next_table_{nullptr};
  std::atomic<uint64_t> resize_ctl_{0};
  std::mutex resize_mu_;
  std::condition_variable resize_cond_;
  std::atomic<int64_t> resize_idx_{0};
  mutable int min_table_len_ = 0;
  bool grow_only_ = false;
};

// A Map whose values carry nothing: operations report only whether the key was there.
template <class K>
class Set {
 public:
  bool Load(const K& key) const { return m_.Load(key).second; }
  void Store(const K& key) { m_.Store(key, Unit{}); }
  // True when the key was already present.
  bool LoadOrStore(const K& key) { return m_.LoadOrStore(key, Unit{}).second; }
  // True when the key was present (and is now removed).
  bool LoadAndDelete(const K& key) { return m_.LoadAndDelete(key).second; }
  void Delete(const K& key) { m_.Delete(key); }
  template <class Fn>
  void Range(Fn&& fn) const {
    m_.Range([&](const K& k, const Unit&) { return fn(k); });
  }
  template <class Fn>
  void RangeRelaxed(Fn&& fn) const {
    m_.RangeRelaxed([&](const K& k, const Unit&) { return fn(k); });
  }
  template <class Fn>
  int64_t DeleteMatching(Fn&& fn) {
    return m_.DeleteMatching([&](const K& k, const Unit&) { return fn(k); });
  }
  void Clear() { m_.Clear(); }
  int64_t Size() const { return m_.Size(); }
  MapStats Stats() const { return m_.Stats(); }

 private:
  struct Unit {};
  Map<K, Unit> m_;
};

}  // namespace zelk::xsync
