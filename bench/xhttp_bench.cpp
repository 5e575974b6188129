// One connection's upload throughput over loopback TCP: the plain connection (the baseline)
// against an XHTTP stream-one connection over HTTP/2 and over HTTP/1.1, our client to our
// server.
//   build/bench/xhttp_bench
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/xhttp/test_support.h"

namespace zelk {
namespace {

constexpr size_t kChunk = 32 * 1024;
// A whole multiple of kChunk, 512 * 32768 = 16777216 bytes, so Send stops at exactly kTotal and
// the benchmarks can compare the received count for equality.
constexpr size_t kTotal = 512 * kChunk;  // 16 MiB

// Holds its own ConnPtr, since BM_Plain runs it detached. A failed write ends it silently; the
// loss shows only in the receiver's count.
netio::Task<void> Send(netio::ConnPtr c) {
  std::vector<std::byte> chunk(kChunk, std::byte{'x'});
  for (size_t sent = 0; sent < kTotal; sent += kChunk) {
    if (!co_await c->Write(chunk)) break;
  }
}

// Returns the bytes read, fewer than `until` when a read fails first. The last read is not trimmed
// to the remainder, so a peer sending more could push the count past `until`.
netio::Task<size_t> Receive(netio::ConnPtr c, size_t until) {
  std::vector<std::byte> b(64 * 1024);
  size_t got = 0;
  while (got < until) {
    auto n = co_await c->Read(b);
    if (!n) break;
    got += *n;
  }
  co_return got;
}

void BM_Plain(benchmark::State& state) {
  for (auto _ : state) {
    auto got = testing::RunTask([]() -> netio::Task<size_t> {
      auto [a, b] = co_await testing::TcpPair();
      // Runs beside Receive: awaited first, Send would block once the socket buffers filled, with
      // nobody reading.
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, Send(a), boost::asio::detached);
      auto n = co_await Receive(b, kTotal);
      (void)a->Close();
      (void)b->Close();
      co_return n;
    });
    if (got != kTotal) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

void BM_XHTTPStreamOne(benchmark::State& state, std::string alpn) {
  for (auto _ : state) {
    auto got = testing::RunTask([&]() -> netio::Task<size_t> {
      // Shared with the server's handler, which fills it in from a coroutine of its own.
      auto got = std::make_shared<size_t>(0);
      auto done = notify::Signal::Make();
      xhttp::Config cfg;
      cfg.Mode = "stream-one";
      cfg.Host = "bench.test";
      auto handler = xhttp::ServerHandler::New(
          cfg,
          [got, done](netio::ConnPtr c) -> netio::Task<void> {
            *got = co_await Receive(c, kTotal);
            (void)c->Close();
            // Closed only after the count is stored, so whoever wakes from Wait reads the final
            // value.
            done->Close();
          },
          nullptr);
      auto srv = co_await xhttp::testing::StartServer(*handler);
      auto client = xhttp::Client::New(cfg, xhttp::testing::MakerFor(srv.Addr(), false, alpn), nullptr, false);
      auto conn = co_await (*client)->Dial(Context::Background());
      if (conn) {
        // Can be awaited directly, because the handler is already reading on the server's side.
        co_await Send(*conn);
        // Send returns when its last write does, which may be before the server has read
        // everything; closing waits for the handler's count. A failed dial skips all this, leaving
        // 0 and so a short transfer.
        co_await done->Wait();
        (void)(*conn)->Close();
      }
      (void)(*client)->Close();
      srv.Close();
      co_return *got;
    });
    if (got != kTotal) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

BENCHMARK(BM_Plain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_XHTTPStreamOne, h2, std::string("h2"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_XHTTPStreamOne, http1, std::string("http/1.1"))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zelk

BENCHMARK_MAIN();
