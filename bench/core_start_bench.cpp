// Cold start of the core process as the UI drives it, with the idle memory after it:
//   BM_CoreStart/<proxies>/<rules>/<core>: the time from starting ZelkCloudCore until its mixed
//   port accepts (IPC connect, initVorta, setupConfig of a generated config.yaml,
//   startListener), the resident memory 0.5 s later ("rss_MB"), the resident peak ("peak_MB")
//   and the CPU time the core used until its port accepted ("cpu_ms"). Core 0 is this tree's; core
//   1 the build named by ZELK_BASELINE_CORE (an earlier ZelkCloudCore), skipped without it. The
//   empty document (0/0) is the baseline of the same run; 1000/0 is the proxy document without
//   rules, 1000/10000 the full one, 1000/1250000 a 57 MB document.
//   BM_DocumentRead/<stage>/<proxies>/<rules>: the same document read in this process, to see
//   where the start goes: 0 yaml-cpp's own node tree alone (a reference parser), 1 our value
//   tree, 2 the raw records over the defaults, 3 the whole configuration parse.
// Run from the optimised build, alternating the two cores:
//   ZELK_BASELINE_CORE=<other build>/core/ZelkCloudCore build/bench/core_start_bench \
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "bench/core_start_document.h"
#include "bench/ui_call.h"
#include "kernel/common/structure/value.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/config/config.h"
#include "tests/core/ui_peer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A size of a process in bytes from /proc/<pid>/status: "VmRSS" (resident now) or "VmHWM"
// (its resident peak).
double StatusBytes(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) * 1024.0;
    }
  }
  return 0;
}

// CPU time a process has used, user and system, in milliseconds (/proc/<pid>/stat): a figure
// of the start that a loaded machine disturbs less than the wall time.
double CpuMillis(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields counted here follow its closing parenthesis.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_CoreStart(benchmark::State& state) {
  const int proxies = static_cast<int>(state.range(0));
  const int rules = static_cast<int>(state.range(1));
  std::string binary;
  if (state.range(2) == 1) {
    const char* baseline = std::getenv("ZELK_BASELINE_CORE");
    if (baseline == nullptr || *baseline == '\0') {
      state.SkipWithError("ZELK_BASELINE_CORE names no earlier core");
      return;
    }
    binary = baseline;
  }
  const fs::path home = fs::temp_directory_path() / ("core-start-bench-" + std::to_string(::getpid()));
  double rss = 0, peak = 0, cpu = 0;
  // Where the start goes: process start to IPC connect, initVorta, setupConfig, startListener.
  double connect = 0, init = 0, setup = 0, listen = 0;
  auto since = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
  for (auto _ : state) {
    fs::remove_all(home);
    fs::create_directories(home);
    const int port = zelk::testing::FreeLoopbackPort();
    std::ofstream(home / "config.yaml") << zelk::bench::CoreStartDocument(port, proxies, rules);

    zelk::testing::UiPeer ui;
    const auto start = Clock::now();
    zelk::testing::CoreProcess core({ui.Address()}, {}, binary);
    if (!ui.Accept(10s)) {
      state.SkipWithError("the core did not connect");
      break;
    }
    connect += since(start);
    try {
      auto phase = Clock::now();
      zelk::bench::CallCore(ui, "1", "initVorta", {{"home-dir", home.string()}, {"version", 1}});
      init += since(phase);
      phase = Clock::now();
      auto applied = zelk::bench::CallCore(ui, "2", "setupConfig", nlohmann::json::object());
      if (applied.is_string() && !applied.get<std::string>().empty()) {
        throw std::runtime_error("setupConfig: " + applied.get<std::string>());
      }
      setup += since(phase);
      phase = Clock::now();
      zelk::bench::CallCore(ui, "3", "startListener", nlohmann::json::object());
      listen += since(phase);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    bool listening = false;
    while (!(listening = zelk::testing::LoopbackAccepts(port)) && Clock::now() - start < 60s) {
      std::this_thread::sleep_for(200us);
    }
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start);
    if (!listening) {
      state.SkipWithError("the mixed port did not open");
      break;
    }
    state.SetIterationTime(elapsed.count());
    // The start's CPU time, before the idle wait adds the core's own housekeeping to it.
    cpu += CpuMillis(core.pid());
    std::this_thread::sleep_for(500ms);
    rss += StatusBytes(core.pid(), "VmRSS");
    peak += StatusBytes(core.pid(), "VmHWM");
    ui.CloseConnection();
    core.Wait(5s);
  }
  fs::remove_all(home);
  state.counters["rss_MB"] = benchmark::Counter(rss / 1048576.0, benchmark::Counter::kAvgIterations);
  state.counters["peak_MB"] = benchmark::Counter(peak / 1048576.0, benchmark::Counter::kAvgIterations);
  state.counters["cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.counters["connect_ms"] = benchmark::Counter(connect, benchmark::Counter::kAvgIterations);
  state.counters["init_ms"] = benchmark::Counter(init, benchmark::Counter::kAvgIterations);
  state.counters["setup_ms"] = benchmark::Counter(setup, benchmark::Counter::kAvgIterations);
  state.counters["listen_ms"] = benchmark::Counter(listen, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_CoreStart)
    ->ArgsProduct({{0}, {0}, {0, 1}})
    ->ArgsProduct({{1000}, {0, 10000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The 57 MB document of 1.25 million rules: each start takes seconds, so fewer of them.
BENCHMARK(BM_CoreStart)
    ->ArgsProduct({{1000}, {1250000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

void BM_DocumentRead(benchmark::State& state) {
  const int stage = static_cast<int>(state.range(0));
  const std::string doc = zelk::bench::CoreStartDocument(
      zelk::testing::FreeLoopbackPort(), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  for (auto _ : state) {
    bool ok = true;
    switch (stage) {
      case 0:
        ok = YAML::Load(doc).IsMap();
        break;
      case 1:
        ok = zelk::structure::ParseYaml(doc).has_value();
        break;
      case 2:
        ok = zelk::config::UnmarshalRawConfig(doc).has_value();
        break;
      default:
        ok = zelk::config::Parse(doc).has_value();
        break;
    }
    if (!ok) {
      state.SkipWithError("the document did not read");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

BENCHMARK(BM_DocumentRead)
    ->ArgsProduct({{0, 1, 2, 3}, {1000}, {10000}})
    ->ArgsProduct({{1, 3}, {1000}, {1250000}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
