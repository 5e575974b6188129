// Throughput of the WebSocket framing over loopback against plain TCP in the same run. Each
// moves 64 MiB from a sender to a receiver on one I/O thread:
//   tcp:        sender -> TCP -> receiver
//   websocket:  sender -> our client (masked frames) -> TCP -> our server -> receiver
// Both in two shapes: 256 KiB writes and reads by the endpoints themselves ("write"), and the
// kernel's copy loop feeding the client and draining the server from TCP legs ("relay").
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/netio/copy.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/ws/client.h"
#include "kernel/transport/ws/testing_server.h"

namespace {

namespace asio = boost::asio;
using zelk::netio::ConnPtr;
using zelk::netio::Task;

constexpr size_t kTotal = 64u << 20;

Task<void> Send(ConnPtr c) {
  std::vector<std::byte> chunk(256 * 1024, std::byte{7});
  for (size_t sent = 0; sent < kTotal; sent += chunk.size())
    if (!co_await c->Write(chunk)) break;
  zelk::netio::CloseWriteOrClose(c);
}

Task<void> Receive(ConnPtr c, size_t& received) {
  std::vector<std::byte> buf(256 * 1024);
  while (received < kTotal) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    received += *n;
  }
  (void)c->Close();
}

// A WebSocket pair over loopback TCP: our client's end and our server's end.
Task<std::pair<ConnPtr, ConnPtr>> WebsocketPair() {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = co_await zelk::testing::TcpPair();
  std::optional<zelk::ws::wstest::Accepted> server;
  asio::co_spawn(
      ex,
      [&server, b]() -> Task<void> {
        if (auto acc = co_await zelk::ws::wstest::Accept(b)) server = std::move(*acc);
      },
      asio::detached);
  zelk::ws::WebsocketConfig cfg{.Host = "bench.test", .Path = "/"};
  auto client = co_await zelk::ws::StreamWebsocketConn(zelk::Context::Background(), a, cfg);
  // The server's end is ready once it answered, which the client has read.
  while (!server) co_await asio::post(ex, asio::use_awaitable);
  co_return std::pair{client ? *client : nullptr, server->conn};
}

Task<void> Run(bool websocket, bool relay, size_t& received) {
  auto ex = co_await asio::this_coro::executor;
  ConnPtr from, to;
  if (websocket) {
    std::tie(from, to) = co_await WebsocketPair();
  } else {
    std::tie(from, to) = co_await zelk::testing::TcpPair();
  }
  if (!from || !to) co_return;
  if (!relay) {
    asio::co_spawn(ex, Send(from), asio::detached);
    co_await Receive(to, received);
    (void)from->Close();
    co_return;
  }
  auto [sender, in] = co_await zelk::testing::TcpPair();
  auto [out, receiver] = co_await zelk::testing::TcpPair();
  asio::co_spawn(ex, Send(sender), asio::detached);
  asio::co_spawn(
      ex,
      [](ConnPtr dst, ConnPtr src) -> Task<void> {
        (void)co_await zelk::netio::Copy(dst, src);
        zelk::netio::CloseWriteOrClose(dst);
      }(from, in),
      asio::detached);
  asio::co_spawn(
      ex,
      [](ConnPtr dst, ConnPtr src) -> Task<void> {
        (void)co_await zelk::netio::Copy(dst, src);
        zelk::netio::CloseWriteOrClose(dst);
      }(out, to),
      asio::detached);
  co_await Receive(receiver, received);
  for (auto& c : {from, to, in, out, sender}) (void)c->Close();
}

void BM_Transfer(benchmark::State& state) {
  bool websocket = state.range(0) != 0, relay = state.range(1) != 0;
  size_t total = 0;
  for (auto _ : state) {
    asio::io_context io(1);
    size_t received = 0;
    asio::co_spawn(io, Run(websocket, relay, received), asio::detached);
    io.run();
    if (received != kTotal) state.SkipWithError("short transfer");
    total += received;
  }
  state.SetLabel(std::string(websocket ? "websocket" : "tcp") + (relay ? " relay" : " write"));
  state.SetBytesProcessed(int64_t(total));
}

BENCHMARK(BM_Transfer)
    ->ArgNames({"ws", "relay"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
