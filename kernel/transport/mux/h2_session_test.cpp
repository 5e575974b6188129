// The h2mux session against a real HTTP/2 peer: the nghttp client (nghttp2-client) posts a
// body over cleartext HTTP/2 to a server-side session, which answers through a stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/read_all.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/mux/session.h"

namespace zelk::mux {
namespace {

// Blocks until the command closes its output, because fread returns 0 only at the end of the pipe.
// It therefore has to run off the thread that drives the session. The exit status is dropped, so a
// failed command shows only in the returned text.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(H2SessionTest, ServesARealHttp2Client) {
  if (std::system("command -v nghttp >/dev/null 2>&1") != 0) GTEST_SKIP() << "nghttp not installed";
  std::string body(100'000, 'b');
  // Puts a changing letter at each seventh byte ('a' at 0, 'h' at 7, 'c' at 28), so that lost or
  // shifted data does not compare equal as a uniform body might.
  for (size_t i = 0; i < body.size(); i += 7) body[i] = char('a' + i % 26);
  auto path = ::testing::TempDir() + "/h2_body";
  // The stream is a temporary, flushed and closed at the end of this statement, before the client
  // opens the file.
  std::ofstream(path, std::ios::binary) << body;
  std::string output, received;
  std::atomic<bool> done{false};
  std::thread client;
  testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto listener = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    CO_ASSERT_TRUE(listener);
    auto port = (*listener)->LocalAddr().port;
    // The client blocks, so it gets its own thread while the executor serves the session. done is
    // set after output is stored.
    client = std::thread([&, port] {
      output = RunCommand("nghttp --no-dep -d " + path + " http://127.0.0.1:" + std::to_string(port) + "/ 2>&1");
      done = true;
    });
    auto accepted = co_await (*listener)->Accept();
    CO_ASSERT_TRUE(accepted);
    boost::asio::co_spawn(
        accepted->executor,
        [&, conn = accepted->conn]() -> netio::Task<void> {
          auto session = co_await Start(conn, Protocol::kH2mux, Role::kServer);
          if (!session) co_return;
          auto stream = co_await (*session)->Accept();
          if (!stream) co_return;
          received = co_await testing::ReadAll(*stream);
          std::string answer = "got " + std::to_string(received.size());
          (void)co_await (*stream)->Write(std::as_bytes(std::span(answer)));
          (void)(*stream)->CloseWrite();
          // Serves on until nghttp ends the connection once it has the answer.
          (void)co_await (*session)->Accept();
        },
        boost::asio::detached);
    // Waits on a timer rather than joining here, which would block the coroutines that the client
    // depends on.
    while (!done) {
      boost::asio::steady_timer t(ex, std::chrono::milliseconds(10));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    (void)(*listener)->Close();
  });
  client.join();
  EXPECT_EQ(received, body);
  // The command merges stderr into stdout, so a client error message also breaks this comparison.
  EXPECT_EQ(output, "got 100000");
}

}  // namespace
}  // namespace zelk::mux
