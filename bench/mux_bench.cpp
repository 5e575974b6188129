// One stream's throughput over loopback TCP: the plain connection (the baseline) against one
// multiplexed stream of each protocol over such a connection.
//   build/bench/mux_bench
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/mux/session.h"

namespace zelk::mux {
namespace {

// 32,704 bytes, 64 short of 32 KiB.
constexpr size_t kChunk = 32 * 1024 - 64;
// A whole multiple of kChunk, so Send's loop ends on exactly this count and the callers can
// compare for equality: 2048 * 32704 = 66,977,792 bytes.
constexpr size_t kTotal = 2048 * kChunk;  // about 64 MiB

netio::Task<void> Send(netio::ConnPtr c) {
  for (size_t sent = 0; sent < kTotal; sent += kChunk) {
    auto b = buf::Buffer::New(kChunk);
    (void)b.Extend(kChunk);
    // A failed write still falls through to the half-close; the shortfall then shows in the
    // receiver's total.
    if (!co_await c->WriteBuffer(std::move(b))) break;
  }
  (void)c->CloseWrite();
}

// Counts bytes until a read yields no value; end of stream and errors look alike here, so callers
// check the total.
netio::Task<size_t> Receive(netio::ConnPtr c) {
  std::vector<std::byte> b(64 * 1024);
  size_t got = 0;
  for (;;) {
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
      // Runs beside Receive: awaiting Send first could stall once the socket buffers fill with
      // nobody reading.
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, Send(a), boost::asio::detached);
      co_return co_await Receive(b);
    });
    if (got != kTotal) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

void BM_Mux(benchmark::State& state) {
  auto protocol = Protocol(state.range(0));
  // Connection and session setup and closing fall inside the timed loop.
  for (auto _ : state) {
    auto got = testing::RunTask([protocol]() -> netio::Task<size_t> {
      auto [a, b] = co_await testing::TcpPair();
      // Awaited before the server side starts, so it has to finish without an answer from the
      // peer.
      auto client = co_await Start(a, protocol, Role::kClient);
      auto server = co_await Start(b, protocol, Role::kServer);
      auto c = (*client)->Open();
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, Send(*c), boost::asio::detached);
      auto s = co_await (*server)->Accept();
      // Drains the stream before either session is closed.
      auto n = co_await Receive(*s);
      (*client)->Close();
      (*server)->Close();
      co_return n;
    });
    if (got != kTotal) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
  state.SetLabel(std::string(ProtocolName(protocol)));
}

BENCHMARK(BM_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mux)
    ->Arg(int(Protocol::kSmux))
    ->Arg(int(Protocol::kYamux))
    ->Arg(int(Protocol::kH2mux))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelk::mux

BENCHMARK_MAIN();
