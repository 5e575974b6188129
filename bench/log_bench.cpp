// What one logging call costs its caller: a debug line that nobody sees, one published to a
// subscriber that keeps up, a printed line, and lines published while a subscriber is slow or
// stalled (with the spread of single-call latencies, to show that no call waits for it). A
// plain fprintf of a similar line is the reference. Printed lines go to /dev/null; the
// results are written to standard error.
//
//   build/bench/log_bench
//   build/bench/log_bench --benchmark_filter=Stalled
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kernel/common/log/log.h"

namespace {

namespace log = zelk::log;
using namespace std::chrono_literals;

// One subscriber for the length of a benchmark run, drained by a thread of its own after
// `pause` per event; never drained when `stalled`.
struct Subscriber {
  log::Subscription sub;
  std::thread drain;
};
std::optional<Subscriber> g_subscriber;

void Subscribe(std::chrono::microseconds pause, bool stalled) {
  g_subscriber.emplace();
  g_subscriber->sub = log::Subscribe();
  if (stalled) return;
  g_subscriber->drain = std::thread([sub = g_subscriber->sub, pause] {
    while (sub.Receive()) {
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  });
}

void Unsubscribe(const benchmark::State&) {
  log::UnSubscribe(g_subscriber->sub);
  if (g_subscriber->drain.joinable()) g_subscriber->drain.join();
  g_subscriber.reset();
}

void WithLiveSubscriber(const benchmark::State&) { Subscribe(0us, false); }
void WithSlowSubscriber(const benchmark::State&) { Subscribe(20us, false); }
void WithStalledSubscriber(const benchmark::State&) { Subscribe(0us, true); }

void BM_SuppressedDebug(benchmark::State& state) {
  log::SetLevel(log::LogLevel::Info);
  int i = 0;
  for (auto _ : state) log::Debugln("[Bench] suppressed {} of {}", ++i, "many");
}
BENCHMARK(BM_SuppressedDebug)->Threads(1)->Threads(4)->UseRealTime();

void BM_PlainFprintf(benchmark::State& state) {
  static FILE* null = std::fopen("/dev/null", "w");
  int i = 0;
  for (auto _ : state) std::fprintf(null, "[Bench] printed %d of %s\n", ++i, "many");
}
BENCHMARK(BM_PlainFprintf)->Threads(1)->Threads(4)->UseRealTime();

// Published (the subscriber gets every level), not printed (below the level).
void BM_PublishedDebug(benchmark::State& state) {
  log::SetLevel(log::LogLevel::Info);
  int i = 0;
  for (auto _ : state) log::Debugln("[Bench] published {} of {}", ++i, "many");
}
BENCHMARK(BM_PublishedDebug)->Setup(WithLiveSubscriber)->Teardown(Unsubscribe)->Threads(1)->Threads(4)->UseRealTime();

// Printed to standard output, no subscriber.
void BM_PrintedInfo(benchmark::State& state) {
  log::SetLevel(log::LogLevel::Info);
  int i = 0;
  for (auto _ : state) log::Infoln("[Bench] printed {} of {}", ++i, "many");
}
BENCHMARK(BM_PrintedInfo)->Threads(1)->Threads(4)->UseRealTime();

// Single-call latencies, in nanoseconds, as counters.
void PublishTimed(benchmark::State& state) {
  log::SetLevel(log::LogLevel::Info);
  std::vector<int64_t> ns;
  ns.reserve(1 << 20);
  int i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    log::Debugln("[Bench] published {} of {}", ++i, "many");
    if (ns.size() < ns.capacity()) {
      ns.push_back(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    return ns.empty() ? 0.0 : static_cast<double>(ns[static_cast<size_t>(q * (ns.size() - 1))]);
  };
  state.counters["p50_ns"] = benchmark::Counter(at(0.5), benchmark::Counter::kAvgThreads);
  state.counters["p99_ns"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  state.counters["max_ns"] = benchmark::Counter(at(1.0), benchmark::Counter::kAvgThreads);
}

void BM_PublishWithSlowSubscriber(benchmark::State& state) { PublishTimed(state); }
BENCHMARK(BM_PublishWithSlowSubscriber)
    ->Setup(WithSlowSubscriber)
    ->Teardown(Unsubscribe)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

// Waits forever on a logger whose publishers wait for subscribers.
void BM_PublishWithStalledSubscriber(benchmark::State& state) { PublishTimed(state); }
BENCHMARK(BM_PublishWithStalledSubscriber)
    ->Setup(WithStalledSubscriber)
    ->Teardown(Unsubscribe)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::fflush(stdout);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
