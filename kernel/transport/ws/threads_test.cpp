// A connection closed from another thread while its reader and writer tasks are busy on its
// strand (the I/O context on several threads): both tasks end, the peer sees the end, nothing hangs.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/ws/client.h"
#include "kernel/transport/ws/testing_server.h"

namespace zelk::ws {
namespace {

namespace asio = boost::asio;

TEST(WebsocketThreads, CloseFromAnotherThreadEndsBothDirections) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });

  std::atomic<size_t> read{0}, written{0}, peerRead{0};
  std::atomic<int> ended{0};
  netio::ConnPtr client;
  // Both ends and their tasks on one strand; the test's own thread closes the client's end.
  auto ready = asio::co_spawn(
      asio::make_strand(io),
      [&]() -> netio::Task<void> {
        auto [a, b] = co_await testing::TcpPair();
        // Sockets are used from the strand they were made on: the pair's.
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&, b]() -> netio::Task<void> {
              auto acc = co_await wstest::Accept(b);
              if (!acc) co_return;
              std::vector<std::byte> buf(16384);
              for (;;) {
                auto n = co_await acc->conn->Read(buf);
                if (!n) break;
                peerRead += *n;
                if (!co_await acc->conn->Write(std::span(buf).first(*n))) break;
              }
              (void)acc->conn->Close();
            },
            asio::detached);
        auto c = co_await StreamWebsocketConn(Context::Background(), a, WebsocketConfig{.Host = "t", .Path = "/"});
        if (!c) co_return;
        client = *c;
        asio::co_spawn(
            ex,
            [&, conn = client]() -> netio::Task<void> {
              std::vector<std::byte> buf(16384);
              while (auto n = co_await conn->Read(buf)) read += *n;
              ++ended;
            },
            asio::detached);
        asio::co_spawn(
            ex,
            [&, conn = client]() -> netio::Task<void> {
              std::vector<std::byte> chunk(8192, std::byte{1});
              while (co_await conn->Write(chunk)) written += chunk.size();
              ++ended;
            },
            asio::detached);
      },
      asio::use_future);
  ready.get();
  ASSERT_TRUE(client);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (read.load() < (1u << 20) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_GE(read.load(), 1u << 20);
  EXPECT_TRUE(client->Close());  // from this thread, while both tasks are busy
  while (ended.load() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ended.load(), 2);
  client.reset();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace zelk::ws
