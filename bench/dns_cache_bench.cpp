// Answers from the resolver's cache set beside the exchange they save: the same A question
// asked of a local dnsmasq over UDP through the plain client (a new socket per query, as the
// resolver does on a miss), and answered by a resolver whose cache holds it. Both run in one
// coroutine on one thread, so the loop costs the same on both sides.
//
//   build/bench/dns_cache_bench
#include <benchmark/benchmark.h>

#include "kernel/common/testing/run_task.h"
#include "kernel/dns/clients.h"
#include "kernel/dns/resolver.h"
#include "kernel/dns/testing_clients.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "kernel/dns/upstream_dialer.h"
#include "kernel/tunnel/dns_dialer.h"
#include "kernel/tunnel/kernel_dialer.h"

namespace {

using namespace zelk;

dns::testing::Dnsmasq& Server() {
  static dns::testing::Dnsmasq server({"--address=/example.test/10.1.2.3", "--local-ttl=600"});
  return server;
}

void BM_UncachedExchange(benchmark::State& state) {
  if (!Server().Running()) {
    state.SkipWithError("dnsmasq did not start");
    return;
  }
  tunnel::InstallKernelDialer();
  dns::SetUpstreamDialerFactory(&tunnel::NewUpstreamDialer);
  auto c = dns::transform({dns::NameServer{.Addr = Server().Addr()}}, nullptr).at(0);
  const auto q = dns::testing::Question("www.example.test.");
  zelk::testing::RunTask([&]() -> dns::Task<void> {
    for (auto _ : state) {
      auto r = co_await c->ExchangeContext(Context(), q);
      if (!r) state.SkipWithError(r.error().Message().c_str());
      benchmark::DoNotOptimize(r);
    }
  });
  state.SetItemsProcessed(state.iterations());
}

void BM_CacheHit(benchmark::State& state) {
  if (!Server().Running()) {
    state.SkipWithError("dnsmasq did not start");
    return;
  }
  tunnel::InstallKernelDialer();
  dns::SetUpstreamDialerFactory(&tunnel::NewUpstreamDialer);
  auto r = dns::NewResolver(dns::Config{.Main = {dns::NameServer{.Addr = Server().Addr()}}})->Main;
  const auto q = dns::testing::Question("www.example.test.");
  zelk::testing::RunTask([&]() -> dns::Task<void> {
    if (!co_await r->ExchangeContext(Context(), q)) state.SkipWithError("warm-up failed");
    for (auto _ : state) {
      auto got = co_await r->ExchangeContext(Context(), q);
      benchmark::DoNotOptimize(got);
    }
  });
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_UncachedExchange)->MinTime(1.0);
BENCHMARK(BM_CacheHit)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
