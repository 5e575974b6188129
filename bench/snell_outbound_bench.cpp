// The Snell and ShadowsocksR outbounds in one process over loopback, each beside its baseline:
//   SnellRequest/pooled:0 vs :1: one small request through the adapter on a fresh connection
//     (TCP connect, Argon2id both ways) or on one the reuse pool kept (version 4).
//   SSRStream/protocol: 16 MiB echoed through the adapter and our server with aes-256-cfb and
//     the "origin" (0) or "auth_aes128_sha1" (1) protocol, beside SSStreamBaseline: the same
//     bytes through the plain Shadowsocks aes-256-cfb stream both ways.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "bench/echo_through.h"
#include "kernel/adapter/outbound/snell/snell.h"
#include "kernel/adapter/outbound/ssr/ssr.h"
#include "kernel/adapter/outbound/ssr/test_server.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/snell/test_server.h"

namespace {

namespace asio = boost::asio;
using namespace zelk;

// Each call builds a new Metadata object, so no two dials share one. The target is given by host
// name and port, with no IP set here.
api::MetadataPtr EchoTarget() {
  auto md = std::make_shared<api::Metadata>();
  md->Host = "echo.test";
  md->DstPort = 7;
  return md;
}

// Sends one small payload and waits until as many bytes have come back. Returns false when the
// write fails or the connection ends early. Only the count is checked, not the content.
netio::Task<bool> SmallExchange(netio::Conn& c) {
  std::vector<std::byte> b(64);
  if (!co_await c.Write(snell::testing::Bytes("ping-payload"))) co_return false;
  size_t got = 0;
  // 12 is the length of "ping-payload". A stream may split the echo, say into reads of 5 and 7
  // bytes, so the lengths are added up until they reach 12.
  while (got < 12) {
    auto n = co_await c.Read(b);
    if (!n) co_return false;
    got += *n;
  }
  co_return true;
}

void BM_SnellRequest(benchmark::State& state) {
  bool pooled = state.range(0) == 1;
  snell::testing::TestServer server{.psk = "bench-psk", .version = 4};
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    // The server runs on this task's executor, so it has to be started in here, and before the
    // options are filled in, because they need its port.
    auto addr = server.Start(co_await asio::this_coro::executor);
    outbound::SnellOption o;
    o.Name = "bench";
    o.Server = "127.0.0.1";
    o.Port = addr.port;
    o.Psk = "bench-psk";
    o.Version = 4;
    o.Reuse = pooled;
    // One adapter serves the whole run. If it were built inside the loop, no pooled connection
    // could carry over from one iteration to the next.
    auto s = *outbound::NewSnell(std::move(o));
    for (auto _ : state) {
      auto c = co_await s->DialContext(Context::Background(), EchoTarget());
      if (!c || !co_await SmallExchange(**c)) break;
      // To be reused, the connection must first finish its request: end our sending side, then
      // read until Read fails, which is also how the peer's end of stream shows. Close comes after
      // both.
      if (pooled) {
        (void)(*c)->CloseWrite();
        std::vector<std::byte> b(64);
        while (co_await (*c)->Read(b)) {
        }
      }
      (void)(*c)->Close();
    }
    // Dropped inside the task and ahead of the server, while the executor is still running.
    s.reset();
    server.Stop();
  });
  // A total for this call, not a rate. With a fresh connection per request it grows with the
  // iteration count; with pooling it should stay far below it.
  state.counters["dials"] = double(server.accepted);
}
BENCHMARK(BM_SnellRequest)->ArgName("pooled")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr size_t kStreamTotal = 16u << 20;

void BM_SSRStream(benchmark::State& state) {
  // The client options below copy cipher, obfs and protocol from this object, so both ends agree
  // whichever protocol the argument picks.
  outbound::ssrtest::SSRTestServer server{
      .cipher = "aes-256-cfb", .password = "bench", .protocol = state.range(0) == 1 ? "auth_aes128_sha1" : "origin"};
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto addr = server.Start(co_await asio::this_coro::executor);
    outbound::ShadowSocksROption o;
    o.Name = "bench";
    o.Server = "127.0.0.1";
    o.Port = addr.port;
    o.Password = "bench";
    o.Cipher = server.cipher;
    o.Obfs = server.obfs;
    o.Protocol = server.protocol;
    auto ssr = *outbound::NewShadowSocksR(std::move(o));
    // Each iteration dials anew, so connection setup is part of the measured time, spread over 16
    // MiB.
    for (auto _ : state) {
      auto c = co_await ssr->DialContext(Context::Background(), EchoTarget());
      if (!c) break;
      co_await bench::EchoThrough(*c, kStreamTotal);
      (void)(*c)->Close();
    }
    server.Stop();
  });
  state.SetBytesProcessed(int64_t(state.iterations() * kStreamTotal));
}
BENCHMARK(BM_SSRStream)->ArgName("protocol")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SSStreamBaseline(benchmark::State& state) {
  // One cipher object wraps both ends of the pair, so method and password match. It is picked
  // before the loop and stays out of the timing.
  auto cipher = *shadowsocks::core::PickCipher("aes-256-cfb", {}, "bench");
  for (auto _ : state) {
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto [a, b] = co_await zelk::testing::TcpPair();
      // The echo side must already be spawned when EchoThrough is awaited, or nothing would send
      // the bytes back.
      asio::co_spawn(co_await asio::this_coro::executor, zelk::testing::Echo(cipher->StreamConn(b)), asio::detached);
      auto c = cipher->StreamConn(a);
      co_await bench::EchoThrough(c, kStreamTotal);
      (void)c->Close();
    });
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kStreamTotal));
}
BENCHMARK(BM_SSStreamBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
