// The size-class pool on the relay's pattern: each read takes one 32 KiB region and gives it
// back, from 1 and 4 threads at once on the process-wide allocator. A second case holds a few
// regions at a time (a read in flight on each of several connections of one thread).
//
//   build/bench/pool_bench
#include <array>

#include <benchmark/benchmark.h>

#include "kernel/common/pool/alloc.h"

namespace {

using zelk::pool::Region;

void BM_GetPut(benchmark::State& state) {
  for (auto _ : state) {
    Region r = zelk::pool::Get(zelk::pool::kRelayBufferSize);
    benchmark::DoNotOptimize(r.data);
    (void)zelk::pool::Put(r);
  }
}

void BM_GetPutFour(benchmark::State& state) {
  std::array<Region, 4> held;
  for (auto _ : state) {
    for (auto& r : held) {
      r = zelk::pool::Get(zelk::pool::kRelayBufferSize);
      benchmark::DoNotOptimize(r.data);
    }
    for (auto& r : held) (void)zelk::pool::Put(r);
  }
}

}  // namespace

BENCHMARK(BM_GetPut)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_GetPutFour)->Threads(1)->Threads(4)->UseRealTime();

BENCHMARK_MAIN();
