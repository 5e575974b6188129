// Bulk TCP throughput through Dante's SOCKS server, in one run:
//   outbound: sender -> our SOCKS5 outbound's connection -> danted -> receiver
//   plain:    sender -> a bare socket that did the SOCKS5 handshake itself -> danted -> receiver
//   direct:   sender -> receiver over loopback, no proxy
// The first two differ only in our adapter (dialer, handshake, connection wrappers), so their
// ratio is the adapter's cost; direct shows what Dante's own relay costs.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/adapter/outbound/socks5/socks5.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/proxy_peers.h"
#include "kernel/transport/socks5/addr.h"
#include "kernel/transport/socks5/handshake.h"

namespace {

namespace asio = boost::asio;
using zelk::netio::ConnPtr;
using zelk::netio::Task;

// 64 MiB is exactly 256 chunks of 256 KiB, so SendAll stops right at kTotal and the equality check
// in RunPath can hold.
constexpr size_t kTotal = 64u << 20;

// Holds its own reference to the connection, because it runs detached. The closing half-close is
// the end of stream that lets ReceiveAll finish.
Task<void> SendAll(ConnPtr c) {
  std::vector<std::byte> chunk(256 * 1024, std::byte{7});
  for (size_t sent = 0; sent < kTotal; sent += chunk.size())
    if (!co_await c->Write(chunk)) break;
  (void)c->CloseWrite();
}

// Adds up what arrives until Read fails. End of stream and errors look the same here; the caller
// tells them apart by the total. The counter must outlive the coroutine.
Task<void> ReceiveAll(ConnPtr c, size_t* received) {
  std::vector<std::byte> buf(256 * 1024);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    *received += *n;
  }
  (void)c->Close();
}

enum class Path { kOutbound, kPlain, kDirect };

Task<void> Transfer(Path path, int dantePort, std::shared_ptr<zelk::outbound::Socks5> adapter, size_t* received) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port, which LocalAddr then reports. The listener must
  // exist before the dial, since the proxy connects to it during the handshake.
  auto ln = zelk::netio::ListenTCP(ex, *zelk::netio::ParseAddrPort("tcp", "127.0.0.1:0"));
  if (!ln) co_return;
  const auto target = (*ln)->LocalAddr();
  ConnPtr sender;
  if (path == Path::kOutbound) {
    auto m = std::make_shared<zelk::api::Metadata>();
    m->DstIP = target.ip;
    m->DstPort = target.port;
    auto c = co_await adapter->DialContext(zelk::Context::Background(), m);
    if (!c) co_return;
    sender = *c;
  } else {
    auto to =
        path == Path::kDirect ? target : *zelk::netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(dantePort));
    auto c = co_await zelk::netio::DialTCP(to);
    if (!c) co_return;
    // On the plain path the socket has only reached danted, so the CONNECT to the target must
    // succeed before any payload is sent. The direct path skips this through the short-circuit.
    if (path == Path::kPlain && !co_await zelk::socks5::ClientHandshake(*c, *zelk::socks5::ParseAddrToSocksAddr(target),
                                                                        zelk::socks5::kCmdConnect, std::nullopt)) {
      co_return;
    }
    sender = *c;
  }
  // The system completes incoming connections in the listen backlog, so accepting only after the
  // dial does not hold the dial up.
  auto accepted = co_await (*ln)->Accept();
  if (!accepted) co_return;
  // Sender and receiver must run at the same time: 64 MiB would overfill the socket buffers, and a
  // sender awaited first would stall.
  asio::co_spawn(ex, SendAll(sender), asio::detached);
  // The receiver runs on the executor that came with the accepted connection. Waiting for it makes
  // the count final before the sockets are closed.
  co_await asio::co_spawn(accepted->executor, ReceiveAll(accepted->conn, received), asio::use_awaitable);
  (void)sender->Close();
  (void)(*ln)->Close();
}

void RunPath(benchmark::State& state, Path path) {
  zelk::testing::DanteServer dante;
  if (!dante.Ready()) {
    state.SkipWithError("danted did not start");
    return;
  }
  zelk::outbound::Socks5Option option;
  option.Name = "bench";
  option.Server = "127.0.0.1";
  option.Port = dante.Port();
  auto adapter = zelk::outbound::NewSocks5(option);
  if (!adapter) {
    state.SkipWithError("no adapter");
    return;
  }
  size_t total = 0;
  for (auto _ : state) {
    // A new context per iteration: run returns once no work is left, so the coroutines are done
    // with received before it is read and goes out of scope.
    asio::io_context io(1);
    size_t received = 0;
    asio::co_spawn(io, Transfer(path, dante.Port(), *adapter, &received), asio::detached);
    io.run();
    // Early returns in Transfer leave received at 0, so a failed dial, handshake or accept is
    // reported here too.
    if (received != kTotal) state.SkipWithError("short transfer");
    total += received;
  }
  state.SetBytesProcessed(int64_t(total));
}

void BM_Socks5Outbound(benchmark::State& state) { RunPath(state, Path::kOutbound); }
void BM_PlainSocks5Client(benchmark::State& state) { RunPath(state, Path::kPlain); }
void BM_DirectLoopback(benchmark::State& state) { RunPath(state, Path::kDirect); }

// Wall time is used because danted works in another process, whose CPU time would not be counted.
BENCHMARK(BM_Socks5Outbound)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainSocks5Client)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
