// The LRU cache under contention: threads doing a mixed load (90% lookups, 10% stores over
// 16384 keys) against one cache, set beside a plain std::unordered_map behind a std::mutex
// doing the same lookups and stores. The difference is the price of keeping the order of use
// (and, for the aged variant, of reading the clock).
//
//   build/bench/lru_bench --benchmark_filter=threads:8
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "kernel/common/lru/lru.h"

namespace {

constexpr uint64_t kKeys = 16384;

// A plain map with one lock: the work without any order of use.
class LockedMap {
 public:
  bool Get(uint64_t k, uint64_t& out) {
    std::lock_guard lock(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return false;
    out = it->second;
    return true;
  }
  void Set(uint64_t k, uint64_t v) {
    std::lock_guard lock(mu_);
    m_.insert_or_assign(k, v);
  }

 private:
  std::mutex mu_;
  std::unordered_map<uint64_t, uint64_t> m_;
};

using Lru = zelk::lru::LruCache<uint64_t, uint64_t>;

struct Unbounded {
  static std::unique_ptr<Lru> Make() { return std::make_unique<Lru>(); }
};
struct Bounded {  // half the keys fit: stores of new keys evict
  static std::unique_ptr<Lru> Make() { return std::make_unique<Lru>(zelk::lru::WithSize(kKeys / 2)); }
};
struct BoundedAged {  // as the sniffing skip list: bounded, entries live 600 s
  static std::unique_ptr<Lru> Make() {
    return std::make_unique<Lru>(zelk::lru::WithSize(kKeys / 2), zelk::lru::WithAge(600));
  }
};

// Per-thread key stream; cheap enough not to blur the measurement.
struct XorShift {
  uint64_t s;
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

template <class Store, class Op>
void Run(benchmark::State& state, Store& store, Op&& op) {
  XorShift rng{0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(state.thread_index() + 1)};
  uint64_t hits = 0;
  for (auto _ : state) {
    const uint64_t r = rng.Next();
    op(store, r % kKeys, (r >> 32) % 10 == 0, hits);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}

// Made before the threads of a run start and dropped after they all ended.
std::unique_ptr<LockedMap> g_map;
std::unique_ptr<Lru> g_lru;

void SetUpMap(const benchmark::State&) {
  g_map = std::make_unique<LockedMap>();
  for (uint64_t k = 0; k < kKeys; k += 2) g_map->Set(k, k);
}
void TearDownMap(const benchmark::State&) { g_map.reset(); }

template <class Kind>
void SetUpLru(const benchmark::State&) {
  g_lru = Kind::Make();
  for (uint64_t k = 0; k < kKeys; k += 2) g_lru->Set(k, k);
}
void TearDownLru(const benchmark::State&) { g_lru.reset(); }

void BM_LockedMap(benchmark::State& state) {
  Run(state, *g_map, [](LockedMap& m, uint64_t k, bool store, uint64_t& hits) {
    uint64_t v;
    if (store) {
      m.Set(k, k);
    } else if (m.Get(k, v)) {
      hits += v;
    }
  });
}

void BM_Lru(benchmark::State& state) {
  Run(state, *g_lru, [](Lru& c, uint64_t k, bool store, uint64_t& hits) {
    if (store) {
      c.Set(k, k);
    } else if (auto [v, ok] = c.Get(k); ok) {
      hits += v;
    }
  });
}

}  // namespace

BENCHMARK(BM_LockedMap)->Setup(SetUpMap)->Teardown(TearDownMap)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Lru)
    ->Name("BM_Lru/unbounded")
    ->Setup(SetUpLru<Unbounded>)
    ->Teardown(TearDownLru)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_Lru)
    ->Name("BM_Lru/bounded")
    ->Setup(SetUpLru<Bounded>)
    ->Teardown(TearDownLru)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_Lru)
    ->Name("BM_Lru/bounded_aged")
    ->Setup(SetUpLru<BoundedAged>)
    ->Teardown(TearDownLru)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

BENCHMARK_MAIN();
