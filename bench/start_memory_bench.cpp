// The resident set of the core started with an empty configuration and left idle, beside
// another build of it (--baseline-core PATH, or ZELK_BASELINE_CORE) and v2ray's client with an
// empty configuration, in alternating rounds of the same run: resident, private (pages no other
// process maps) and anonymous KiB and threads, medians of the rounds. --mappings prints the core's largest
// mappings of the last round.
//
// --record-order FILE writes the functions the core runs while it starts (the linker's symbol
// order file, core/main/start-order.txt): the core runs once under callgrind, and every
// function of its own executable that ran is listed by its symbol name, most run first.
//
// Run from the optimised build: build/bench/start_memory_bench [--rounds N] [--baseline-core PATH]
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_core.h"
#include "bench/proc_usage.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/transport/vmess/codec/test_support.h"

namespace {

namespace vt = zelk::vmess::codec::testing;
using zelk::bench::BenchCore;
using zelk::bench::BenchCoreHead;

// The "rules:" key tells the core's reader the file is a plain configuration.
std::string EmptyConfig() { return BenchCoreHead() + "rules: []\n"; }

// What a client holds once it has settled with nothing to do.
constexpr auto kSettle = std::chrono::seconds(2);

struct Figures {
  double rss = 0, priv = 0, anon = 0, threads = 0;
};

// Sums of the smaps_rollup lines of a process, in KiB.
Figures Read(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Figures f;
  for (std::string line; std::getline(in, line);) {
    auto field = [&](const char* key) { return line.rfind(key, 0) == 0 ? std::stod(line.substr(strlen(key))) : 0.0; };
    f.rss += field("Rss:");
    f.priv += field("Private_Clean:") + field("Private_Dirty:");
    f.anon += field("Anonymous:");
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stod(line.substr(8));
  }
  return f;
}

// A process's mappings summed by file (anonymous ones as "[anon]"), largest resident first.
void PrintMappings(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, std::pair<double, double>> by;  // name -> rss, private
  std::string name;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string perms, offset, dev, inode, path;
      words >> perms >> offset >> dev >> inode >> path;
      name = path.empty() ? "[anon]" : std::filesystem::path(path).filename().string();
      continue;
    }
    double kib = 0;
    words >> kib;
    if (first == "Rss:") by[name].first += kib;
    if (first == "Private_Clean:" || first == "Private_Dirty:") by[name].second += kib;
  }
  std::vector<std::pair<std::string, std::pair<double, double>>> rows(by.begin(), by.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  std::printf("  %-32s %9s %9s\n", "mapping", "rss KiB", "priv KiB");
  for (size_t i = 0; i < rows.size() && i < 24; ++i) {
    std::printf("  %-32s %9.0f %9.0f\n", rows[i].first.c_str(), rows[i].second.first, rows[i].second.second);
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Leg {
  std::string name;
  std::vector<Figures> rounds;
  double Med(double Figures::*m) const {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(r.*m);
    return Median(v);
  }
};

Figures CoreRound(const std::string& binary, bool mappings) {
  BenchCore core(EmptyConfig(), {}, binary);
  std::this_thread::sleep_for(kSettle);
  Figures f = Read(core.Pid());
  if (mappings) PrintMappings(core.Pid());
  return f;
}

Figures V2rayRound() {
  vt::V2rayPeer v2ray(R"({"log":{"loglevel":"none"}})", {});
  if (!v2ray.Ready()) throw std::runtime_error("v2ray did not start");
  std::this_thread::sleep_for(kSettle);
  return Read(v2ray.Pid());
}

// The functions of the core's own executable in a callgrind profile, most instructions first.
// Its lines: "ob=(n) path" names an object, "fn=(n) name" starts a function of the current
// object and is followed by its cost lines ("<position> <instructions>"); later mentions of
// either give only the number. Calls ("calls=", then "cfn=" and a cost line) count for the
// callee, not the function.
std::vector<std::string> StartFunctions(const std::string& profile, const std::string& binary) {
  std::ifstream in(profile);
  std::map<std::string, std::string> objects, functions;
  std::map<std::string, double> cost;
  std::string object, function;
  bool call_line = false;
  auto compressed = [](const std::string& rest, std::map<std::string, std::string>& names) {
    // "(n) name" defines n; "(n)" refers to it; a bare name is itself.
    if (rest.empty() || rest[0] != '(') return rest;
    auto close = rest.find(')');
    std::string id = rest.substr(0, close + 1);
    if (close + 1 < rest.size()) names[id] = rest.substr(close + 2);
    return names[id];
  };
  std::map<std::string, std::string> callee_objects, callee_functions;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ob=", 0) == 0) {
      object = compressed(line.substr(3), objects);
    } else if (line.rfind("cob=", 0) == 0) {
      compressed(line.substr(4), objects);
    } else if (line.rfind("fn=", 0) == 0) {
      function = compressed(line.substr(3), functions);
    } else if (line.rfind("cfn=", 0) == 0) {
      compressed(line.substr(4), functions);
    } else if (line.rfind("calls=", 0) == 0) {
      call_line = true;
    } else if (!line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '+' ||
                                 line[0] == '-' || line[0] == '*')) {
      if (call_line) {
        call_line = false;
        continue;
      }
      if (object != binary || function.empty()) continue;
      std::istringstream words(line);
      std::string position;
      double n = 0;
      words >> position >> n;
      cost[function] += n;
    }
  }
  std::vector<std::pair<std::string, double>> rows;
  for (const auto& [name, n] : cost) {
    // Callgrind marks recursion levels ("f'2"); addresses without a symbol cannot be ordered.
    std::string plain = name.substr(0, name.find('\''));
    if (plain.rfind("0x", 0) == 0) continue;
    rows.emplace_back(plain, n);
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (const auto& [name, n] : rows) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

int RecordOrder(const std::string& file) {
  if (!zelk::testing::HaveProgram("/usr/bin/valgrind")) {
    std::fprintf(stderr, "needs valgrind\n");
    return 1;
  }
  const std::string core = std::filesystem::canonical(ZELK_CORE_BINARY).string();
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("start-order-{}", ::getpid());
  std::filesystem::create_directories(dir);
  // Valgrind's reader gives up on the optimised build's debug information: the copy it runs has
  // only the symbol table, which is all the order needs.
  const std::string plain = (dir / "ZelkCloudCore").string();
  if (std::system(fmt::format("objcopy --strip-debug '{}' '{}'", core, plain).c_str()) != 0) {
    std::fprintf(stderr, "objcopy failed\n");
    return 1;
  }
  const std::string profile = (dir / "callgrind.out").string();
  const std::string wrapper = (dir / "core-under-callgrind").string();
  std::ofstream(wrapper) << fmt::format(
      "#!/bin/sh\nexec /usr/bin/valgrind --tool=callgrind --demangle=no --dump-instr=no --callgrind-out-file='{}' '{}' "
      "\"$@\"\n",
      profile, plain);
  ::chmod(wrapper.c_str(), 0755);
  {
    BenchCore started(EmptyConfig(), {}, wrapper);
    std::this_thread::sleep_for(kSettle);
  }
  // The profile is written as the core exits.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !std::filesystem::exists(profile) || std::filesystem::file_size(profile) == 0;) {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "no profile from callgrind\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto functions = StartFunctions(profile, plain);
  std::ofstream out(file);
  for (const auto& f : functions) out << f << '\n';
  std::printf("%zu functions written to %s\n", functions.size(), file.c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return functions.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string baseline = std::getenv("ZELK_BASELINE_CORE") ? std::getenv("ZELK_BASELINE_CORE") : "";
  std::string order;
  int rounds = 5;
  bool mappings = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--baseline-core" && i + 1 < argc) {
      baseline = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--record-order" && i + 1 < argc) {
      order = argv[++i];
    } else if (a == "--mappings") {
      mappings = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  // The config reader's keys sit beside this tree's core; a copy elsewhere would start without
  // them and skip their set-up (OpenSSL's among it): every core reads the same file, and the
  // start whose functions are recorded is the measured one.
  const auto keys = std::filesystem::path(ZELK_CORE_BINARY).parent_path() / "config-keys.json";
  if (std::filesystem::exists(keys)) ::setenv("ZELKCLOUD_CONFIG_KEYS", keys.c_str(), 0);
  if (!order.empty()) return RecordOrder(order);
  const bool v2ray = zelk::testing::HaveProgram(vt::kV2ray);
  if (!v2ray) std::fprintf(stderr, "no %s: its column is left out\n", vt::kV2ray);
  std::vector<Leg> legs{{"the core", {}}};
  if (!baseline.empty()) legs.push_back({"baseline core", {}});
  if (v2ray) legs.push_back({"v2ray client", {}});
  try {
    for (int r = 0; r < rounds; ++r) {
      // Alternating, each leg once a round, so a drift of the machine touches every leg.
      for (auto& leg : legs) {
        const bool last = r == rounds - 1 && mappings;
        if (leg.name == "the core") {
          if (last) std::printf("\nthe core's mappings:\n");
          leg.rounds.push_back(CoreRound("", last));
        } else if (leg.name == "baseline core") {
          if (last) std::printf("\nthe baseline core's mappings:\n");
          leg.rounds.push_back(CoreRound(baseline, last));
        } else {
          leg.rounds.push_back(V2rayRound());
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("\n== resident set at start, empty configuration: medians of %d rounds, load %s ==\n", rounds,
              zelk::bench::LoadAverage().c_str());
  std::printf("%-16s %10s %10s %10s %8s %12s %12s\n", "", "rss MiB", "priv MiB", "anon MiB", "threads", "rss / core",
              "rss / v2ray");
  const double core_rss = legs[0].Med(&Figures::rss);
  const double v2ray_rss = v2ray ? legs.back().Med(&Figures::rss) : 0;
  for (const auto& leg : legs) {
    const double rss = leg.Med(&Figures::rss);
    std::printf("%-16s %10.1f %10.1f %10.1f %8.0f %11.2fx %11.2fx\n", leg.name.c_str(), rss / 1024,
                leg.Med(&Figures::priv) / 1024, leg.Med(&Figures::anon) / 1024, leg.Med(&Figures::threads),
                rss / core_rss, v2ray_rss > 0 ? rss / v2ray_rss : 0.0);
  }
  std::printf(
      "(private: pages no other process maps, so a copy of a binary that runs once counts whole;\n"
      " the libraries the core shares with the desktop's programs count as shared)\n");
  return 0;
}
