// xsync::Map against std::unordered_map behind one std::mutex: lookups mixed with stores over
// a prefilled key space, from 1 and 8 threads. The argument is the share of lookups in percent.
//   build/bench/xsync_bench --benchmark_filter=Mix
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/common/xsync/map.h"

namespace {

constexpr uint64_t kKeys = 1 << 16;

// A xorshift step: it updates the caller's state in place and returns it. The state must not be 0,
// which would stay 0 forever.
uint64_t Next(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

struct LockedMap {
  std::mutex mu;
  std::unordered_map<uint64_t, uint64_t> m;
};

template <class M>
M& Prefilled() {
  // One map per type M, built by the first caller while other threads wait, and deliberately never
  // freed. Later runs with other arguments or thread counts reuse it with the values earlier
  // stores left; the key set stays the same, as the mixes store only keys below kKeys.
  static M* m = [] {
    auto* p = new M;
    for (uint64_t i = 0; i < kKeys; ++i) {
      // Chosen at compile time: a map with Store is filled through it, while LockedMap is filled
      // directly, without its mutex, as no other thread can see it yet.
      if constexpr (requires { p->Store(i, i); }) {
        p->Store(i, i);
      } else {
        p->m.emplace(i, i);
      }
    }
    return p;
  }();
  return *m;
}

void BM_XsyncMix(benchmark::State& state) {
  auto& m = Prefilled<zelk::xsync::Map<uint64_t, uint64_t>>();
  const uint64_t reads = static_cast<uint64_t>(state.range(0));
  // The multiplier is odd, so the seed is nonzero and differs for each thread, which gives each
  // its own sequence of keys.
  uint64_t s = 0x9E3779B97F4A7C15ULL * (state.thread_index() + 1);
  uint64_t sink = 0;
  for (auto _ : state) {
    uint64_t r = Next(s);
    uint64_t k = r % kKeys;
    // The key comes from the low 16 bits and the choice from bit 40 up, so the two do not share
    // bits. With an argument of 90, remainders 0 to 89 look up and 90 to 99 store; 100 never
    // stores and 0 never looks up.
    if ((r >> 40) % 100 < reads) {
      sink += m.Load(k).first;
    } else {
      m.Store(k, r);
    }
  }
  // Keeps the sum observable, so the compiler cannot drop the lookups as unused.
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
}

void BM_StdMutexMix(benchmark::State& state) {
  auto& lm = Prefilled<LockedMap>();
  const uint64_t reads = static_cast<uint64_t>(state.range(0));
  uint64_t s = 0x9E3779B97F4A7C15ULL * (state.thread_index() + 1);
  uint64_t sink = 0;
  for (auto _ : state) {
    uint64_t r = Next(s);
    uint64_t k = r % kKeys;
    if ((r >> 40) % 100 < reads) {
      // Locked after the key is drawn, so the critical section covers the map operation alone.
      std::lock_guard lk(lm.mu);
      auto it = lm.m.find(k);
      if (it != lm.m.end()) sink += it->second;
    } else {
      std::lock_guard lk(lm.mu);
      lm.m[k] = r;
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
}

// Text keys as the NAT table uses them ("192.0.2.7:53000").
std::vector<std::string>& TextKeys() {
  static auto* keys = [] {
    auto* v = new std::vector<std::string>;
    for (uint64_t i = 0; i < kKeys; ++i) {
      v->push_back("10." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) +
                   ".7:" + std::to_string(1024 + i % 60000));
    }
    return v;
  }();
  return *keys;
}

void BM_XsyncTextMix(benchmark::State& state) {
  static auto* m = [] {
    auto* p = new zelk::xsync::Map<std::string, uint64_t>;
    for (uint64_t i = 0; i < kKeys; ++i) p->Store(TextKeys()[i], i);
    return p;
  }();
  const auto& keys = TextKeys();
  const uint64_t reads = static_cast<uint64_t>(state.range(0));
  uint64_t s = 0x9E3779B97F4A7C15ULL * (state.thread_index() + 1);
  uint64_t sink = 0;
  for (auto _ : state) {
    uint64_t r = Next(s);
    // Refers to a prebuilt string, so the loop times hashing and comparing text but not formatting
    // it.
    const std::string& k = keys[r % kKeys];
    if ((r >> 40) % 100 < reads) {
      sink += m->Load(k).first;
    } else {
      m->Store(k, r);
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
}

void BM_StdMutexTextMix(benchmark::State& state) {
  struct Locked {
    std::mutex mu;
    std::unordered_map<std::string, uint64_t> m;
  };
  static auto* lm = [] {
    auto* p = new Locked;
    for (uint64_t i = 0; i < kKeys; ++i) p->m.emplace(TextKeys()[i], i);
    return p;
  }();
  const auto& keys = TextKeys();
  const uint64_t reads = static_cast<uint64_t>(state.range(0));
  uint64_t s = 0x9E3779B97F4A7C15ULL * (state.thread_index() + 1);
  uint64_t sink = 0;
  for (auto _ : state) {
    uint64_t r = Next(s);
    const std::string& k = keys[r % kKeys];
    if ((r >> 40) % 100 < reads) {
      std::lock_guard lk(lm->mu);
      auto it = lm->m.find(k);
      if (it != lm->m.end()) sink += it->second;
    } else {
      std::lock_guard lk(lm->mu);
      lm->m[k] = r;
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
}

// Scatters sequential numbers (bijectively), so that an identity std::hash gets no locality
// that real keys would not give it.
uint64_t Scramble(uint64_t x) { return x * 0x9E3779B97F4A7C15ULL; }

// Inserting fresh keys and deleting them again: allocation, reclamation, and the resizes of
// the first rounds.
void BM_XsyncChurn(benchmark::State& state) {
  static zelk::xsync::Map<uint64_t, uint64_t> m;
  // Each thread gets its own range: offsets stay below 1 << 16, far under the 1 << 40 step, and
  // Scramble is bijective, so threads never touch each other's keys.
  uint64_t base = (static_cast<uint64_t>(state.thread_index()) + 1) << 40;
  uint64_t i = 0;
  for (auto _ : state) {
    m.Store(Scramble(base + (i & 0xFFFF)), i);
    // Deletes the key stored 0x8000 iterations earlier: at i = 0x8000, offset 0 goes. Each thread
    // thus settles at 32768 live keys, and when offsets wrap at i = 0x10000, offset 0 has long
    // been deleted and is inserted afresh. The keys left at the end of a run stay in the static
    // map for the next.
    if (i >= 0x8000) m.Delete(Scramble(base + ((i - 0x8000) & 0xFFFF)));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StdMutexChurn(benchmark::State& state) {
  static LockedMap lm;
  uint64_t base = (static_cast<uint64_t>(state.thread_index()) + 1) << 40;
  uint64_t i = 0;
  for (auto _ : state) {
    {
      // Store and delete lock separately, as they are two separate calls in BM_XsyncChurn, so
      // other threads can get in between.
      std::lock_guard lk(lm.mu);
      lm.m[Scramble(base + (i & 0xFFFF))] = i;
    }
    if (i >= 0x8000) {
      std::lock_guard lk(lm.mu);
      lm.m.erase(Scramble(base + ((i - 0x8000) & 0xFFFF)));
    }
    ++i;
  }
  // An item is one iteration, which past the first 0x8000 means an insert and a delete together.
  state.SetItemsProcessed(state.iterations());
}

// Four lookup shares times two thread counts, so eight runs for each benchmark it follows. Rates
// use wall time, which includes the time threads spend blocked on the mutex.
#define MIX_ARGS ->Arg(100)->Arg(90)->Arg(50)->Arg(0)->Threads(1)->Threads(8)->UseRealTime()

BENCHMARK(BM_XsyncMix) MIX_ARGS;
BENCHMARK(BM_StdMutexMix) MIX_ARGS;
BENCHMARK(BM_XsyncTextMix)->Arg(90)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_StdMutexTextMix)->Arg(90)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_XsyncChurn)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_StdMutexChurn)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
