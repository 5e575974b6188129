// One stream's throughput over loopback TCP: the plain connection (the baseline) against the
// HTTP/2 stream transport ("h2") and a gun stream over such a connection, our client to our
// server.
//   build/bench/h2_bench
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/gun/frame.h"
#include "kernel/transport/gun/server.h"
#include "kernel/transport/gun/transport.h"
#include "kernel/transport/http/h2_conn.h"
#include "kernel/transport/http/h2_server.h"

namespace zelk {
namespace {

constexpr size_t kChunk = 32 * 1024 - 64;
// Send adds up whole chunks, so the total has to be a multiple of kChunk: 2048 * 32,704 =
// 66,977,792 bytes. With any other total the last chunk would overshoot, and BM_Plain, which reads
// to the end of the stream, would reject its own count.
constexpr size_t kTotal = 2048 * kChunk;  // about 64 MiB

// A failed write only ends the loop. Nothing is returned, so the loss shows up on the receiving
// side as a count below kTotal.
netio::Task<void> Send(netio::ConnPtr c, bool close) {
  for (size_t sent = 0; sent < kTotal; sent += kChunk) {
    // All three benchmarks send the same buffers, with gun::kFrontHeadroom reserved ahead of the
    // payload, so allocation costs the same in each. The write takes the buffer over, hence a new
    // one per chunk.
    auto b = buf::Buffer::New(kChunk + gun::kFrontHeadroom);
    (void)b.Reserve(gun::kFrontHeadroom);
    (void)b.Extend(kChunk);
    if (!co_await c->WriteBuffer(std::move(b))) break;
  }
  // The half-close gives the reader its end of stream while the connection stays up. BM_Plain
  // needs it, since its Receive has no byte limit.
  if (close)
    (void)c->Close();
  else
    (void)c->CloseWrite();
}

// Stops once `until` bytes are in, or at the first failed read, which includes the end of the
// stream. The limit is checked before a read and not within it, so the count can pass `until` by
// part of a buffer.
netio::Task<size_t> Receive(netio::ConnPtr c, size_t until = SIZE_MAX) {
  std::vector<std::byte> b(64 * 1024);
  size_t got = 0;
  while (got < until) {
    auto n = co_await c->Read(b);
    if (!n) break;
    got += *n;
  }
  co_return got;
}

// The server's handler: counts what arrives, then lets the bench go on.
struct Sink {
  // Shared, because the handler copies both pointers and runs in the server's coroutine while the
  // benchmark waits on its own copies.
  std::shared_ptr<size_t> got = std::make_shared<size_t>(0);
  std::shared_ptr<notify::Signal> done = notify::Signal::Make();
  transport::http::ConnHandler Handler() const {
    return [got = got, done = done](netio::ConnPtr c) -> netio::Task<void> {
      *got = co_await Receive(std::move(c), kTotal);
      // Closed only after the count is stored, so whoever wakes from Wait reads the final figure.
      done->Close();
    };
  }
};

void BM_Plain(benchmark::State& state) {
  for (auto _ : state) {
    auto got = testing::RunTask([]() -> netio::Task<size_t> {
      auto [a, b] = co_await testing::TcpPair();
      // Sender and receiver have to run side by side: the socket buffers hold far less than the
      // total, so awaiting Send before reading would stall.
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, Send(a, false), boost::asio::detached);
      co_return co_await Receive(b);
    });
    if (got != kTotal) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

void BM_H2(benchmark::State& state) {
  for (auto _ : state) {
    auto got = testing::RunTask([]() -> netio::Task<size_t> {
      auto [a, b] = co_await testing::TcpPair();
      Sink sink;
      auto ex = co_await boost::asio::this_coro::executor;
      // The server is started before the client sets up its stream, so that there is a peer to
      // answer on the other end of the pair. The path must be the same on both sides.
      boost::asio::co_spawn(
          ex, transport::http::ServeHTTP2(b, transport::http::NewH2StreamHandler({.Path = "/"}, sink.Handler())),
          boost::asio::detached);
      auto c = co_await transport::http::StreamH2Conn(Context::Background(), a, {.Hosts = {"h"}, .Path = "/"});
      co_await Send(*c, false);
      // Send returning means only that the writes were accepted. Closing before the sink has
      // counted everything could cut off bytes still on their way.
      co_await sink.done->Wait();
      (void)(*c)->Close();
      (void)b->Close();
      co_return *sink.got;
    });
    if (got != kTotal) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

void BM_Gun(benchmark::State& state) {
  for (auto _ : state) {
    auto got = testing::RunTask([]() -> netio::Task<size_t> {
      Sink sink;
      auto ex = co_await boost::asio::this_coro::executor;
      auto ln = *netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
      // The transport dials its connection on a strand of its own.
      auto dial = [to = ln->LocalAddr()](Context) { return netio::DialTCP(to); };
      auto b = netio::ConnPtr();
      auto transport = gun::NewTransport(dial, std::nullopt, {.ServiceName = "bench", .Host = "h"});
      // Dial is awaited before the connection is accepted and the HTTP/2 server started, so it
      // must return without waiting for that server's answer.
      auto c = co_await transport->Dial();
      auto accepted = co_await ln->Accept();
      b = accepted->conn;
      // The server runs on the executor that came with the accepted connection, not on this
      // task's; the sink's signal links the two.
      boost::asio::co_spawn(accepted->executor,
                            transport::http::ServeHTTP2(b, gun::NewServerHandler("bench", sink.Handler())),
                            boost::asio::detached);
      co_await Send(*c, false);
      co_await sink.done->Wait();
      (void)(*c)->Close();
      (void)transport->Close();
      (void)b->Close();
      (void)ln->Close();
      co_return *sink.got;
    });
    if (got != kTotal) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

BENCHMARK(BM_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_H2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gun)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelk

BENCHMARK_MAIN();
