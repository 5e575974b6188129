// Sniffing the first bytes of a connection, set against the plainest work on the same bytes in
// the same run: one memchr scan over them, and one copy of them into a fresh buffer. The
// sniffers parse the bytes where they lie, so they should cost a small multiple of the scan
// and not much more than the copy that a copying parser would start with.
//   build/bench/sniffer_bench
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kernel/component/sniffer/http.h"
#include "kernel/component/sniffer/test_fixtures.h"
#include "kernel/component/sniffer/tls.h"

namespace {

namespace st = zelk::sniffer::testing;

const st::Bytes& TLSHello() {
  static const st::Bytes hello = st::OpenSSLClientHello("www.example.com");
  return hello;
}

const st::Bytes& HTTPRequest() {
  static const st::Bytes request = [] {
    st::Bytes b;
    st::Append(b,
               "GET /index.html HTTP/1.1\r\n"
               "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
               "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
               "Accept-Language: en-US,en;q=0.5\r\n"
               "Accept-Encoding: gzip, deflate\r\n"
               "Connection: keep-alive\r\n"
               "Host: www.example.com\r\n"
               "Upgrade-Insecure-Requests: 1\r\n\r\n");
    return b;
  }();
  return request;
}

void SniffTLS(benchmark::State& state) {
  const auto& data = TLSHello();
  for (auto _ : state) {
    auto host = zelk::sniffer::SniffTLS(data);
    benchmark::DoNotOptimize(host);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void SniffHTTP(benchmark::State& state) {
  const auto& data = HTTPRequest();
  for (auto _ : state) {
    auto host = zelk::sniffer::SniffHTTP(data);
    benchmark::DoNotOptimize(host);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Baselines: arg 0 the TLS hello, arg 1 the HTTP request.
const st::Bytes& Input(int64_t which) { return which == 0 ? TLSHello() : HTTPRequest(); }

void MemchrBaseline(benchmark::State& state) {
  const auto& data = Input(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(data.data());
    const void* hit = std::memchr(data.data(), 0xfe, data.size());
    benchmark::DoNotOptimize(hit);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void CopyBaseline(benchmark::State& state) {
  const auto& data = Input(state.range(0));
  for (auto _ : state) {
    std::vector<std::byte> copy(data.begin(), data.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

BENCHMARK(SniffTLS);
BENCHMARK(SniffHTTP);
BENCHMARK(MemchrBaseline)->Arg(0)->Arg(1);
BENCHMARK(CopyBaseline)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
