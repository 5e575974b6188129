// Throughput of one relayed TCP connection on loopback: a sender writes 64 MiB into the
// relay's inbound socket and a receiver drains the outbound side. Relay (splice between the
// two kernel sockets, and the pooled-buffer path through wrappers) is set against the same
// bytes copied directly between the same two sockets by a plain read/write loop.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/relay.h"
#include "kernel/common/netio/copy.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/tcp_pair.h"

namespace {

namespace asio = boost::asio;
using zelk::Result;
using zelk::netio::ConnPtr;
using zelk::netio::Task;

constexpr size_t kTotal = 64u << 20;

// Forwards everything; the copy loop cannot see through it, so it moves pooled buffers.
class Opaque final : public zelk::netio::Conn {
 public:
  explicit Opaque(ConnPtr c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<std::byte> p) override { return c_->Read(p); }
  Task<Result<size_t>> Write(std::span<const std::byte> p) override { return c_->Write(p); }
  Result<void> Close() override { return c_->Close(); }
  Result<void> CloseWrite() override { return c_->CloseWrite(); }
  bool SupportsCloseWrite() const override { return true; }
  zelk::netio::Addr LocalAddr() const override { return c_->LocalAddr(); }
  zelk::netio::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(zelk::TimePoint t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(zelk::TimePoint t) override { return c_->SetWriteDeadline(t); }

 private:
  ConnPtr c_;
};

enum Mode { kRelaySplice, kRelayBuffers, kDirectCopy };

Task<void> DirectCopy(ConnPtr dst, ConnPtr src) {
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto n = co_await src->Read(buf);
    if (!n) break;
    if (!co_await dst->Write(std::span(buf.data(), *n))) break;
  }
  (void)dst->CloseWrite();
}

Task<void> OneTransfer(Mode mode, size_t& received) {
  auto ex = co_await asio::this_coro::executor;
  auto [client, inbound] = co_await zelk::testing::TcpPair();
  auto [outbound, server] = co_await zelk::testing::TcpPair();
  asio::co_spawn(ex, [](ConnPtr c) -> Task<void> {
    std::vector<std::byte> chunk(256 * 1024, std::byte{7});
    for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
      if (!co_await c->Write(chunk)) break;
    }
    (void)c->CloseWrite();
  }(client), asio::detached);
  if (mode == kDirectCopy) {
    asio::co_spawn(ex, DirectCopy(outbound, inbound), asio::detached);
  } else {
    if (mode == kRelayBuffers) {
      inbound = std::make_shared<Opaque>(inbound);
      outbound = std::make_shared<Opaque>(outbound);
    }
    asio::co_spawn(ex, zelk::net::Relay(inbound, outbound), asio::detached);
  }
  std::vector<std::byte> buf(256 * 1024);
  for (;;) {
    auto n = co_await server->Read(buf);
    if (!n) break;
    received += *n;
  }
  (void)server->Close();
  (void)client->Close();
  (void)inbound->Close();
  (void)outbound->Close();
}

void BM_Transfer(benchmark::State& state) {
  auto mode = static_cast<Mode>(state.range(0));
  size_t total = 0;
  for (auto _ : state) {
    asio::io_context io(1);
    size_t received = 0;
    asio::co_spawn(io, OneTransfer(mode, received), asio::detached);
    io.run();
    if (received != kTotal) state.SkipWithError("short transfer");
    total += received;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

BENCHMARK(BM_Transfer)
    ->ArgName("mode")
    ->Arg(kRelaySplice)
    ->Arg(kRelayBuffers)
    ->Arg(kDirectCopy)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
