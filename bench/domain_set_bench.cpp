// Domain matching on 100,000 generated "+.domain" patterns (the shape of large domain rule
// sets): lookups per second of the succinct set and of the domain trie, set beside a plain
// std::unordered_set of the domains that is asked for the name and each of its suffixes
// (string views, no copies: the cheapest hash lookup there is). Half the names asked are
// below a stored domain, half are not. Load time is the binary form read back (with its index
// rebuilt) against filling the hash set; resident bytes per domain come from the allocator's
// own count before and after building each structure.
//
//   build/bench/domain_set_bench
#include <malloc.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "kernel/component/trie/domain_set.h"
#include "kernel/component/trie/domain_trie.h"

namespace {

namespace trie = zelk::trie;
constexpr size_t kDomains = 100000;

struct Corpus {
  std::vector<std::string> domains;
  std::vector<std::string> queries;
};

std::string Label(std::mt19937& rng, size_t min, size_t max) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(min + rng() % (max - min + 1), 'a');
  for (char& c : out) c = kChars[rng() % 26 + (rng() % 8 == 0 ? 10 : 0)];
  return out;
}

const Corpus& Data() {
  static const Corpus corpus = [] {
    static const char* kTlds[] = {"com", "net", "org", "io", "cn", "de", "co.uk", "ru", "jp", "info"};
    std::mt19937 rng(42);
    Corpus c;
    std::unordered_set<std::string> seen;
    while (c.domains.size() < kDomains) {
      std::string d = Label(rng, 3, 12) + "." + kTlds[rng() % 10];
      if (rng() % 3 == 0) d = Label(rng, 2, 8) + "." + d;
      if (seen.insert(d).second) c.domains.push_back(d);
    }
    for (size_t i = 0; i < 4096; ++i) {
      const std::string& d = c.domains[rng() % c.domains.size()];
      if (i % 2 == 0) {
        c.queries.push_back(Label(rng, 1, 6) + "." + d);  // below a stored domain
      } else {
        c.queries.push_back(Label(rng, 1, 6) + "." + Label(rng, 3, 12) + ".example");
      }
    }
    return c;
  }();
  return corpus;
}

size_t Allocated() { return mallinfo2().uordblks; }

struct SuffixSet {
  std::unordered_set<std::string_view> names;
  std::vector<std::string> storage;
  bool Has(std::string_view name) const {
    for (;;) {
      if (names.contains(name)) return true;
      const size_t dot = name.find('.');
      if (dot == std::string_view::npos) return false;
      name.remove_prefix(dot + 1);
    }
  }
};

std::unique_ptr<SuffixSet> BuildBaseline() {
  auto s = std::make_unique<SuffixSet>();
  s->storage = Data().domains;
  s->names.reserve(s->storage.size());
  for (const auto& d : s->storage) s->names.insert(d);
  return s;
}

trie::DomainSetPtr BuildSet() {
  trie::DomainSetBuilder b;
  for (const auto& d : Data().domains) (void)b.Insert("+." + d);
  return b.Build();
}

trie::DomainTrie<int> BuildTrie() {
  trie::DomainTrie<int> t;
  for (const auto& d : Data().domains) (void)t.Insert("+." + d, 1);
  t.Optimize();
  return t;
}

template <class F>
void Lookups(benchmark::State& state, F&& has) {
  const auto& q = Data().queries;
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += has(q[i++ & (q.size() - 1)]) ? 1 : 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["hit_rate"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_BaselineLookup(benchmark::State& state) {
  auto s = BuildBaseline();
  Lookups(state, [&](const std::string& n) { return s->Has(n); });
}
void BM_SetLookup(benchmark::State& state) {
  auto s = BuildSet();
  Lookups(state, [&](const std::string& n) { return s->Has(n); });
}
void BM_TrieLookup(benchmark::State& state) {
  auto t = BuildTrie();
  Lookups(state, [&](const std::string& n) { return t.Search(n) != nullptr; });
}

// Times `build` per iteration and reports the bytes its result holds, per domain.
template <class F>
void Loads(benchmark::State& state, F&& build) {
  size_t bytes = 0;
  for (auto _ : state) {
    const size_t before = Allocated();
    auto built = build();
    bytes = Allocated() - before;
    benchmark::DoNotOptimize(built);
  }
  state.counters["bytes_per_domain"] = static_cast<double>(bytes) / kDomains;
}

void BM_BaselineLoad(benchmark::State& state) { Loads(state, BuildBaseline); }

void BM_SetLoadFromBinary(benchmark::State& state) {
  std::string bin;
  trie::StringSink sink(bin);
  (void)BuildSet()->WriteBin(sink);
  Loads(state, [&] {
    trie::MemorySource src(bin);
    return trie::ReadDomainSetBin(src);
  });
  state.counters["binary_bytes_per_domain"] = static_cast<double>(bin.size()) / kDomains;
}

void BM_SetBuild(benchmark::State& state) { Loads(state, BuildSet); }

void BM_TrieBuild(benchmark::State& state) { Loads(state, BuildTrie); }

BENCHMARK(BM_BaselineLookup);
BENCHMARK(BM_SetLookup);
BENCHMARK(BM_TrieLookup);
BENCHMARK(BM_BaselineLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetLoadFromBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrieBuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
