// Snell in one process over loopback, each measurement beside its baseline in the same run:
//   Request/fresh vs Request/pooled: one small request through our server, on a new connection
//     each time (TCP connect and Argon2id for both directions) or on one taken from the pool.
//   Stream/v3 vs Stream/v4: 32 MiB through the AEAD chunk stream of versions 1-3 (AES-128-GCM)
//     and through the version 4 framed stream, writer and reader on one I/O thread.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/snell/pool.h"
#include "kernel/transport/snell/test_server.h"

namespace {

namespace asio = boost::asio;
using namespace zelk;
using snell::testing::Bytes;

netio::Task<Result<snell::SnellPtr>> Dial(netio::Addr server, int version) {
  auto tcp = co_await netio::DialTCP(server);
  if (!tcp) co_return Fail(tcp.error());
  co_return snell::ClientStreamConn(*tcp, Bytes("bench-psk"), version);
}

netio::Task<bool> Exchange(netio::Conn& c) {
  std::vector<std::byte> b(64);
  if (!co_await c.Write(Bytes("ping-payload"))) co_return false;
  size_t got = 0;
  while (got < 12) {
    auto n = co_await c.Read(b);
    if (!n) co_return false;
    got += *n;
  }
  co_return true;
}

void BM_Request(benchmark::State& state) {
  bool pooled = state.range(0) == 1;
  snell::testing::TestServer server{.psk = "bench-psk", .version = 4};
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto addr = server.Start(co_await asio::this_coro::executor);
    auto pool = snell::Pool::New([addr](Context) { return Dial(addr, 4); });
    for (auto _ : state) {
      if (pooled) {
        auto c = co_await pool->Get();
        if (!c || !co_await snell::WriteHeaderWithReuse(**c, "echo.test", 7, 4, true)) break;
        (*c)->MarkReusable();
        if (!co_await Exchange(**c) || !co_await (*c)->CloseWriteAsync()) break;
        std::vector<std::byte> b(64);
        while (co_await (*c)->Read(b)) {
        }
        (void)co_await (*c)->CloseAsync();
      } else {
        auto c = co_await Dial(addr, 4);
        if (!c || !co_await snell::WriteHeader(**c, "echo.test", 7, 4)) break;
        if (!co_await Exchange(**c)) break;
        (void)(*c)->Close();
      }
    }
    pool.reset();
    server.Stop();
  });
  state.counters["dials"] = double(server.accepted);
}
BENCHMARK(BM_Request)->ArgName("pooled")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr size_t kTotal = 32u << 20;

void BM_Stream(benchmark::State& state) {
  int version = int(state.range(0));
  for (auto _ : state) {
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto [a, b] = co_await zelk::testing::TcpPair();
      auto writer = snell::NewStream(a, Bytes("bench-psk"), version);
      auto reader = snell::NewStream(b, Bytes("bench-psk"), version);
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [](netio::ConnPtr w) -> netio::Task<void> {
            std::vector<std::byte> chunk(64 * 1024, std::byte{3});
            for (size_t sent = 0; sent < kTotal; sent += chunk.size())
              if (!co_await w->Write(chunk)) break;
          }(writer),
          asio::detached);
      std::vector<std::byte> buf(64 * 1024);
      for (size_t got = 0; got < kTotal;) {
        auto n = co_await reader->Read(buf);
        if (!n) break;
        got += *n;
      }
      (void)writer->Close();
      (void)reader->Close();
    });
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}
BENCHMARK(BM_Stream)->ArgName("version")->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
