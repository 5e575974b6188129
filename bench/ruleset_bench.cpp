// A domain rule set of 100,000 generated entries ("+.name", the common shape) loaded from each
// of its forms (text, YAML, binary) into the rule-set strategy, beside the same text read into
// a std::unordered_set<std::string> as the baseline. Then, on the loaded sets: resident bytes
// per domain (the allocator's own count before and after loading) and lookups per second, the
// baseline asked for the name and each of its suffixes (string views, no copies). Half the
// names asked lie below a stored domain.
//
//   build/bench/ruleset_bench
#include <malloc.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "kernel/rules/provider/domain_strategy.h"
#include "kernel/rules/provider/mrs.h"
#include "kernel/rules/provider/parse.h"

namespace {

namespace rp = zelk::rules::provider;
using zelk::api::provider::RuleFormat;
constexpr size_t kEntries = 100000;

struct Files {
  std::vector<std::string> names;  // without "+."
  std::string text, yaml, mrs;
  std::vector<std::string> queries;
};

std::string RandomName(std::mt19937& rng) {
  static constexpr std::string_view kAlpha = "abcdefghijklmnopqrstuvwxyz0123456789-";
  static constexpr std::string_view kTop[] = {"com", "net", "org", "cn", "io", "jp", "co.uk"};
  std::string name;
  const int labels = 1 + static_cast<int>(rng() % 3 == 0);
  for (int l = 0; l < labels; ++l) {
    const size_t len = 3 + rng() % 10;
    for (size_t i = 0; i < len; ++i) name += kAlpha[rng() % (i == 0 ? 26 : kAlpha.size() - 1)];
    name += '.';
  }
  return name + std::string(kTop[rng() % std::size(kTop)]);
}

const Files& Data() {
  static const Files files = [] {
    std::mt19937 rng(7);
    Files f;
    std::unordered_set<std::string> seen;
    f.text = "# generated rule set\n";
    f.yaml = "# generated rule set\npayload:\n";
    while (f.names.size() < kEntries) {
      std::string name = RandomName(rng);
      if (!seen.insert(name).second) continue;
      f.text += "+." + name + "\n";
      f.yaml += "  - '+." + name + "'\n";
      f.names.push_back(std::move(name));
    }
    auto strategy = std::make_shared<rp::DomainStrategy>();
    (void)rp::RulesParse(f.text, strategy, RuleFormat::TextRule);
    f.mrs = *rp::EncodeMrs(*strategy);
    for (size_t i = 0; i < 4096; ++i) {
      const std::string& stored = f.names[rng() % f.names.size()];
      f.queries.push_back(i % 2 == 0 ? "www." + stored : "www." + RandomName(rng) + ".example");
    }
    return f;
  }();
  return files;
}

size_t Allocated() { return mallinfo2().uordblks; }

// Owns its names; asked with views, so a lookup copies nothing.
struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Baseline = std::unordered_set<std::string, ViewHash, std::equal_to<>>;

// The name or one of its parent names is stored.
bool BaselineHas(const Baseline& names, std::string_view name) {
  for (size_t from = 0;;) {
    if (names.find(name.substr(from)) != names.end()) return true;
    const size_t dot = name.find('.', from);
    if (dot == std::string_view::npos) return false;
    from = dot + 1;
  }
}

// The baseline's load: the text form's lines, comments skipped and "+." taken off.
std::unique_ptr<Baseline> LoadBaseline(std::string_view text) {
  auto b = std::make_unique<Baseline>();
  b->reserve(kEntries);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("+.")) line.remove_prefix(2);
    b->emplace(line);
  }
  return b;
}

std::shared_ptr<rp::DomainStrategy> Load(std::string_view content, RuleFormat format) {
  auto s = std::make_shared<rp::DomainStrategy>();
  auto r = rp::RulesParse(content, s, format);
  if (!r || s->Count() != static_cast<int>(kEntries)) std::abort();
  return s;
}

void Loads(benchmark::State& state, std::string_view content, RuleFormat format) {
  (void)Data();
  for (auto _ : state) benchmark::DoNotOptimize(Load(content, format));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}

void BM_LoadBaselineText(benchmark::State& state) {
  (void)Data();
  for (auto _ : state) benchmark::DoNotOptimize(LoadBaseline(Data().text));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}
void BM_LoadText(benchmark::State& state) { Loads(state, Data().text, RuleFormat::TextRule); }
void BM_LoadYaml(benchmark::State& state) { Loads(state, Data().yaml, RuleFormat::YamlRule); }
void BM_LoadMrs(benchmark::State& state) { Loads(state, Data().mrs, RuleFormat::MrsRule); }

// Bytes per domain held once loading is over (the loading's own garbage already freed).
template <class F>
void Resident(benchmark::State& state, F&& load) {
  (void)Data();
  for (auto _ : state) {
    const size_t before = Allocated();
    auto held = load();
    const size_t after = Allocated();
    benchmark::DoNotOptimize(held);
    state.counters["bytes_per_domain"] = static_cast<double>(after - before) / static_cast<double>(kEntries);
  }
  state.counters["file_bytes_per_domain"] = static_cast<double>(Data().mrs.size()) / static_cast<double>(kEntries);
  size_t chars = 0;
  for (const auto& n : Data().names) chars += n.size();
  state.counters["name_length"] = static_cast<double>(chars) / static_cast<double>(kEntries);
}

void BM_ResidentBaseline(benchmark::State& state) {
  Resident(state, [] { return LoadBaseline(Data().text); });
}
void BM_ResidentSuccinct(benchmark::State& state) {
  Resident(state, [] { return Load(Data().mrs, RuleFormat::MrsRule); });
}
void BM_ResidentSuccinctFromText(benchmark::State& state) {
  Resident(state, [] { return Load(Data().text, RuleFormat::TextRule); });
}

template <class F>
void Lookups(benchmark::State& state, F&& has) {
  const auto& q = Data().queries;
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += has(q[i++ & (q.size() - 1)]) ? 1 : 0;
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["hit_rate"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_LookupBaseline(benchmark::State& state) {
  auto b = LoadBaseline(Data().text);
  Lookups(state, [&](const std::string& n) { return BaselineHas(*b, n); });
}
void BM_LookupSuccinct(benchmark::State& state) {
  auto s = Load(Data().mrs, RuleFormat::MrsRule);
  Lookups(state, [&](const std::string& n) { return s->Has(n); });
}

}  // namespace

BENCHMARK(BM_LoadBaselineText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadYaml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadMrs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentBaseline)->Iterations(1);
BENCHMARK(BM_ResidentSuccinct)->Iterations(1);
BENCHMARK(BM_ResidentSuccinctFromText)->Iterations(1);
BENCHMARK(BM_LookupBaseline);
BENCHMARK(BM_LookupSuccinct);

BENCHMARK_MAIN();
