// What the UI's bounded JSON parse (ParseJsonWithin, which every reader of outside JSON goes
// through) costs against the library's own parse of the same text, in the same run: a pushed
// log frame of the core, a connections snapshot of 300 connections, and a 1 MiB subscription
// document of proxies. Each benchmark reports the time per document and the bytes per second;
// the ratio of a bounded_ row to its library_ row is the bound's cost.
//
//   build/bench/json_parse_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <string>

#include "app/common/json/json_parse.h"

namespace {

using zelk::ui::Json;

std::string LogFrame() {
  // The two raw literals join in the middle of the Payload string. The parenthesis after
  // example.com does not end the second one, because no quote follows it.
  return R"({"method":"message","arguments":[{"type":"log","data":{"LogLevel":"info","Payload":")"
         R"([TCP] 127.0.0.1:51234 --> www.example.com:443 match DomainSuffix(example.com) using Proxy[node-1]"}}]})";
}

std::string ConnectionsFrame() {
  Json connections = Json::array();
  // Ids, hosts and source ports differ in each entry, while destination addresses repeat after 250
  // entries and node names after 7. Nothing is random, so every run parses the same bytes.
  for (int i = 0; i < 300; ++i) {
    connections.push_back(Json{{"id", "8f3c2a1e-5d6b-4c7a-9e0f-" + std::to_string(100000000000 + i)},
                               {"metadata",
                                {{"network", "tcp"},
                                 {"type", "HTTP Connect"},
                                 {"sourceIP", "127.0.0.1"},
                                 {"destinationIP", "203.0.113." + std::to_string(i % 250)},
                                 {"sourcePort", std::to_string(40000 + i)},
                                 {"destinationPort", "443"},
                                 {"host", "cdn" + std::to_string(i) + ".example.com"},
                                 {"dnsMode", "normal"},
                                 {"processPath", "/usr/lib/firefox/firefox"},
                                 {"specialProxy", ""}}},
                               {"upload", 1234 * i},
                               {"download", 98765 * i},
                               {"start", "2026-12-21T21:10:00.123456789Z"},
                               {"chains", {"node-" + std::to_string(i % 7), "Proxy"}},
                               {"rule", "DomainSuffix"},
                               {"rulePayload", "example.com"}});
  }
  // The extra braces around the totals make `arguments` an array holding one object, the same
  // shape as in the log frame.
  return Json{{"method", "connections"},
              {"arguments", {{{"downloadTotal", 123456789}, {"uploadTotal", 4567890}, {"connections", connections}}}}}
      .dump();
}

std::string Subscription() {
  Json proxies = Json::array();
  std::string text;
  // The size is that of the last trial dump, which is refreshed only at i = 0, 64, 128 and so on.
  // The loop therefore ends with 64k + 1 proxies, and the document passes 1 MiB by less than 64
  // entries and the rules.
  for (int i = 0; text.size() < (1u << 20); ++i) {
    proxies.push_back(Json{{"name", "🇯🇵 Tokyo " + std::to_string(i)},
                           {"type", i % 2 ? "vmess" : "trojan"},
                           {"server", "jp" + std::to_string(i) + ".nodes.example.net"},
                           {"port", 443},
                           {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                           {"alterId", 0},
                           {"cipher", "auto"},
                           {"udp", true},
                           {"tls", true},
                           {"skip-cert-verify", false},
                           {"network", "ws"},
                           {"ws-opts", {{"path", "/ray"}, {"headers", {{"Host", "cdn.example.net"}}}}}});
    // Each trial dump serialises the whole list again, so doing it for every proxy would make
    // building the document quadratic in earnest.
    if (i % 64 == 0) text = Json{{"proxies", proxies}}.dump();
  }
  return Json{{"proxies", proxies}, {"rules", {"MATCH,Proxy"}}}.dump();
}

// The first call builds all three texts, before any timed loop starts, and they live until the
// program ends, so both parsers get the very same string. `kind` is not checked: it must be 0, 1
// or 2.
const std::string& Document(int kind) {
  static const std::string documents[] = {LogFrame(), ConnectionsFrame(), Subscription()};
  return documents[kind];
}

// Called after the timed loop, when the iteration count is final.
void Label(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // The order must match that of the array in Document, as the same argument indexes both; a new
  // document also needs a wider DenseRange on both benchmarks.
  static const char* names[] = {"log frame", "connections frame", "subscription"};
  state.SetLabel(std::string(names[state.range(0)]) + ", " + std::to_string(text.size()) + " bytes");
}

void bounded_parse(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  // The result is destroyed inside the loop, so freeing the parsed tree is part of the time, here
  // and in library_parse alike.
  for (auto _ : state) {
    auto parsed = zelk::ui::ParseJsonWithin(text, zelk::ui::kMaxJsonDepth);
    benchmark::DoNotOptimize(parsed);
  }
  Label(state, text);
}
BENCHMARK(bounded_parse)->DenseRange(0, 2);

void library_parse(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // No callback, and exceptions off: malformed text would give a discarded value instead of a
    // throw.
    Json parsed = Json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(parsed);
  }
  Label(state, text);
}
// The same range as for bounded_parse, so that each library_ row has its bounded_ counterpart.
BENCHMARK(library_parse)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
