// Address membership on IP CIDR sets: lookups per second of IpCidrSet (merged ranges, one
// binary search) set beside two baselines measured in the same run: a std::map of the same
// merged IPv4 ranges asked with upper_bound (a node per range), and, for a small set of 1,000
// prefixes, a linear scan of the prefixes with their masks. The large set holds 100,000
// prefixes (nine in ten IPv4 of lengths 20 to 32, the rest IPv6 of 32 to 48). The 65,536
// queries, about half inside the set, are too many for the caches to keep every search path
// warm, as with the many distinct addresses a router sees. Build time is the fill and merge of
// the large set.
//
//   build/bench/cidr_bench
#include <map>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "kernel/component/cidr/ip_cidr_set.h"

namespace {

namespace cidr = zelk::cidr;
constexpr size_t kLarge = 100000;
constexpr size_t kSmall = 1000;
constexpr size_t kQueries = 65536;

struct Corpus {
  std::vector<cidr::IpPrefix> prefixes;
  std::vector<cidr::IPAddr> queries;
};

cidr::IPAddr V6(std::mt19937_64& rng) {
  boost::asio::ip::address_v6::bytes_type b{};
  const uint64_t hi = rng(), lo = rng();
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  b[0] = 0x20;
  b[1] = 0x01;
  return boost::asio::ip::address_v6(b);
}

Corpus Make(size_t n) {
  std::mt19937_64 rng(7);
  Corpus c;
  for (size_t i = 0; i < n; ++i) {
    if (i % 10 == 9) {
      c.prefixes.push_back({V6(rng), static_cast<int>(32 + rng() % 17)});
    } else {
      c.prefixes.push_back(
          {boost::asio::ip::address_v4(static_cast<uint32_t>(rng())), static_cast<int>(20 + rng() % 13)});
    }
  }
  for (size_t i = 0; i < kQueries; ++i) {
    if (i % 2 == 0) {
      // Inside a stored block (its network address plus a little).
      const auto& p = c.prefixes[rng() % n];
      if (p.Addr.is_v4()) {
        c.queries.push_back(boost::asio::ip::address_v4(p.Addr.to_v4().to_uint() | 1));
      } else {
        c.queries.push_back(p.Addr);
      }
    } else {
      c.queries.push_back(boost::asio::ip::address_v4(static_cast<uint32_t>(rng())));
    }
  }
  return c;
}

const Corpus& Large() {
  static const Corpus c = Make(kLarge);
  return c;
}
const Corpus& Small() {
  static const Corpus c = Make(kSmall);
  return c;
}

cidr::IpCidrSet BuildSet(const Corpus& c) {
  cidr::IpCidrSet set;
  for (const auto& p : c.prefixes) (void)set.AddIpCidr(p);
  (void)set.Merge();
  return set;
}

template <class F>
void Lookups(benchmark::State& state, const Corpus& c, F&& has) {
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += has(c.queries[i++ & (kQueries - 1)]) ? 1 : 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["hit_rate"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_CidrSetLookup100k(benchmark::State& state) {
  const auto set = BuildSet(Large());
  state.counters["ranges"] = static_cast<double>(set.Ranges().size());
  Lookups(state, Large(), [&](const cidr::IPAddr& ip) { return set.IsContain(ip); });
}

// The same merged IPv4 ranges in a tree; IPv6 queries are not asked of it (all queries that
// are IPv6 answer false), which only flatters the baseline.
void BM_StdMapLookup100k(benchmark::State& state) {
  const auto set = BuildSet(Large());
  std::map<uint32_t, uint32_t> tree;
  for (const auto& r : set.Ranges()) {
    if (!r.V6) tree.emplace(static_cast<uint32_t>(r.First), static_cast<uint32_t>(r.Last));
  }
  Lookups(state, Large(), [&](const cidr::IPAddr& ip) {
    if (!ip.is_v4()) return false;
    const uint32_t v = ip.to_v4().to_uint();
    auto it = tree.upper_bound(v);
    if (it == tree.begin()) return false;
    --it;
    return v <= it->second;
  });
}

void BM_CidrSetLookup1k(benchmark::State& state) {
  const auto set = BuildSet(Small());
  Lookups(state, Small(), [&](const cidr::IPAddr& ip) { return set.IsContain(ip); });
}

struct Masked {
  cidr::Uint128 net, mask;
  bool v6;
};

void BM_LinearScan1k(benchmark::State& state) {
  std::vector<Masked> list;
  for (const auto& p : Small().prefixes) {
    const int width = p.Width();
    const cidr::Uint128 all = width == 128 ? ~cidr::Uint128{0} : cidr::Uint128{0xFFFFFFFFu};
    const cidr::Uint128 host = p.Bits == width ? 0 : (all >> p.Bits);
    const cidr::IpKey k = cidr::IpKey::Of(p.Addr);
    list.push_back({k.Value & ~host & all, ~host & all, k.V6});
  }
  Lookups(state, Small(), [&](const cidr::IPAddr& ip) {
    const cidr::IpKey k = cidr::IpKey::Of(ip);
    for (const auto& m : list) {
      if (m.v6 == k.V6 && (k.Value & m.mask) == m.net) return true;
    }
    return false;
  });
}

void BM_CidrSetBuild100k(benchmark::State& state) {
  for (auto _ : state) {
    auto set = BuildSet(Large());
    benchmark::DoNotOptimize(set);
  }
}

BENCHMARK(BM_CidrSetLookup100k);
BENCHMARK(BM_StdMapLookup100k);
BENCHMARK(BM_CidrSetLookup1k);
BENCHMARK(BM_LinearScan1k);
BENCHMARK(BM_CidrSetBuild100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
