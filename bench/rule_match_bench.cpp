// One connection matched against a 1,000-rule list that it only leaves at the final MATCH
// (the worst case of the rule loop), against a baseline doing the same comparisons inline on
// plain values without rule objects.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kernel/rules/common/payload.h"
#include "kernel/rules/parse.h"

using namespace zelk;

namespace {

constexpr int kRules = 1000;

// Four kinds in turn: host suffix, host keyword, destination prefix (no resolving), port.
std::string line(int i) {
  // The cycle and its values are repeated by hand in BM_Baseline, so a change to a kind or a
  // formula here has to be made there too.
  switch (i % 4) {
    case 0:
      return fmt::format("DOMAIN-SUFFIX,site{}.test,P", i);
    case 1:
      return fmt::format("DOMAIN-KEYWORD,kw{}x,P", i);
    case 2:
      return fmt::format("IP-CIDR,10.{}.{}.0/24,P,no-resolve", i / 256, i % 256);
    default:
      return fmt::format("DST-PORT,{},P", 20000 + i);
  }
}

api::Metadata connection() {
  api::Metadata md;
  md.Host = "www.example.org";
  md.DstIP = *netio::ParseIP("192.0.2.7");
  md.DstPort = 443;
  return md;
}

void BM_RuleList(benchmark::State& state) {
  std::vector<api::RulePtr> list;
  for (int i = 0; i < kRules; ++i) {
    const std::string text = line(i);
    const auto p = rules::common::ParseRulePayload(text, true);
    list.push_back(*rules::ParseRule(p.Keyword, p.Payload(), p.Target, p.Params, nullptr));
  }
  list.push_back(*rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr));
  api::Metadata md = connection();
  api::RuleMatchHelper helper;
  boost::asio::io_context io;
  std::string chosen;
  for (auto _ : state) {
    // Match is awaited, so the walk needs a coroutine. Its reference captures stay valid because
    // io.run() finishes it within the same iteration.
    boost::asio::co_spawn(
        io,
        [&]() -> netio::Task<void> {
          for (const auto& rule : list) {
            auto m = co_await rule->Match(md, helper);
            if (m.Matched) {
              chosen = m.Adapter;
              break;
            }
          }
        },
        boost::asio::detached);
    io.run();
    // run() leaves the context stopped once its work is done; without the restart the next run()
    // would return at once and no rule would be matched.
    io.restart();
    benchmark::DoNotOptimize(chosen);
  }
  state.SetItemsProcessed(state.iterations() * (kRules + 1));
}
BENCHMARK(BM_RuleList);

void BM_Baseline(benchmark::State& state) {
  struct Plain {
    int kind;
    std::string text;
    uint32_t net;
    uint16_t port;
  };
  std::vector<Plain> list;
  for (int i = 0; i < kRules; ++i) {
    switch (i % 4) {
      case 0:
        list.push_back({0, fmt::format("site{}.test", i), 0, 0});
        break;
      case 1:
        list.push_back({1, fmt::format("kw{}x", i), 0, 0});
        break;
      case 2:
        // Same prefix as a host-order integer, to compare with to_uint(): i = 998 gives
        // 0x0A03E600.
        list.push_back({2, {}, (10u << 24) | (uint32_t(i / 256) << 16) | (uint32_t(i % 256) << 8), 0});
        break;
      default:
        list.push_back({3, {}, 0, static_cast<uint16_t>(20000 + i)});
        break;
    }
  }
  api::Metadata md = connection();
  std::string chosen;
  for (auto _ : state) {
    const std::string& host = md.RuleHost();
    const uint32_t ip = md.DstIP->to_v4().to_uint();
    bool matched = false;
    for (const auto& r : list) {
      switch (r.kind) {
        case 0:
          matched = host == r.text || (host.ends_with(r.text) && host[host.size() - r.text.size() - 1] == '.');
          break;
        case 1:
          matched = host.find(r.text) != std::string::npos;
          break;
        case 2:
          matched = (ip & 0xffffff00u) == r.net;
          break;
        default:
          matched = md.DstPort == r.port;
          break;
      }
      if (matched) break;
    }
    // The fallback stands in for the closing MATCH rule, which is why the item count below also
    // adds one.
    chosen = matched ? "P" : "DIRECT";
    benchmark::DoNotOptimize(chosen);
  }
  state.SetItemsProcessed(state.iterations() * (kRules + 1));
}
BENCHMARK(BM_Baseline);

}  // namespace

BENCHMARK_MAIN();
