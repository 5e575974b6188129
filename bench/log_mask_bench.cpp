// What masking one log line costs the main loop: the hand-written matchers beside the regular
// expressions they replaced (sensitive_regex.h), in the same run, on the lines the log holds: the
// kernel's connection and DNS lines, an application line with an address, the log self-test's
// random text, and a 4 KiB line. Each benchmark reports the cost per line; the ratio of a regex_
// row to its hand_ row is the gain.
//
//   build/bench/log_mask_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/common/utils/sensitive.h"
#include "app/common/utils/sensitive_regex.h"
#include "app/helpers/helpers.h"

namespace {

// The developer page's log self-test: "[n]" and random text of ASCII letters and digits and
// Chinese characters.
std::vector<std::string> SelfTestLines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) lines.push_back("[" + std::to_string(i) + "]" + zelk::ui::generateRandomString());
  return lines;
}

std::vector<std::string> Lines(int kind) {
  switch (kind) {
    case 0:
      return {"[TCP] 127.0.0.1:51234 --> www.example.com:443 match DomainSuffix(example.com) using Proxy[node-1]"};
    case 1:
      return {"[DNS] resolve api.github.com error: no such host", "[DNS] cdn.example.net --> 203.0.113.25"};
    case 2:
      return {"fetch https://sub.example.org/api/v1/list?token=abc failed via [2001:db8::7]:8443 (CoreStatus.connected)"};
    case 3:
      return SelfTestLines();
    default: {
      std::string line;
      while (line.size() < 4096) line += "[UDP] 192.168.1.20:5353 --> 224.0.0.251:5353 mdns.local 203.0.113.9 ";
      return {line};
    }
  }
}

const char* kKinds[] = {"connection", "dns", "address", "self_test", "4KiB"};

template <std::string (*Mask)(std::string_view)>
void MaskLines(benchmark::State& state) {
  const std::vector<std::string> lines = Lines(static_cast<int>(state.range(0)));
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    benchmark::DoNotOptimize(Mask(line));
    bytes += line.size();
  }
  state.SetLabel(kKinds[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void hand_(benchmark::State& state) { MaskLines<zelk::ui::filterSensitiveDomains>(state); }
void regex_(benchmark::State& state) { MaskLines<zelk::ui::regex_form::filterSensitiveDomains>(state); }

// Paired: each kind's two rows run one after the other.
void Register() {
  for (int kind = 0; kind < 5; ++kind) {
    benchmark::RegisterBenchmark((std::string("hand_/") + kKinds[kind]).c_str(), hand_)->Arg(kind);
    benchmark::RegisterBenchmark((std::string("regex_/") + kKinds[kind]).c_str(), regex_)->Arg(kind);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
