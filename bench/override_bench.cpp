// Override expressions on one proxy entry, against reading that entry from YAML (what a
// provider does for every entry anyway), so the cost of an override reads as a ratio.
#include <benchmark/benchmark.h>

#include "kernel/override/override_expr.h"

namespace {

using zelk::override::NewOverrideExpr;

constexpr const char* kEntry =
    "{name: HK 01, type: ss, server: 1.2.3.4, port: 8388, cipher: aes-128-gcm, password: p, "
    "udp: false, plugin: obfs, plugin-opts: {mode: tls, host: example.com}, tags: [a, b]}";
constexpr const char* kExpr =
    R"x(.udp = true | (.name) |= sub("^HK"; "Hong Kong") | .plugin-opts.host = "h.\(.type)" | del(.tags))x";

void BM_ReadEntry(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zelk::structure::ParseYaml(kEntry));
}
BENCHMARK(BM_ReadEntry);

void BM_ApplyOverride(benchmark::State& state) {
  auto expr = NewOverrideExpr(kExpr).value();
  const auto entry = zelk::structure::ParseYaml(kEntry).value();
  for (auto _ : state) {
    auto v = entry;
    benchmark::DoNotOptimize(expr.Apply(v));
  }
}
BENCHMARK(BM_ApplyOverride);

void BM_CompileOverride(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NewOverrideExpr(kExpr));
}
BENCHMARK(BM_CompileOverride);

}  // namespace

BENCHMARK_MAIN();
