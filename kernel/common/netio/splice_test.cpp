// The splice path of the copy loop: deadlines while bytes flow, and the buffer copy it falls
// back to when the process has no descriptor left for a pipe.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/netio/copy.h"
#include "kernel/common/netio/pipe_pool.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/read_all.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"

namespace zelk::netio {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Splice, WithoutDescriptorsForAPipeTheCopyMovesEveryByteByBuffers) {
  std::thread([] {
    // This thread's pool opens pipes as a process out of descriptors does. (Lowering
    // RLIMIT_NOFILE instead would also break the sanitizers' checks, which need pipes.)
    ThisThreadPipes() =
        PipePool([]() -> Result<Pipe> { return Fail(Error("pipe: " + std::string(std::strerror(EMFILE)))); });
    testing::RunTask([]() -> Task<void> {
      auto [src_w, src] = co_await testing::TcpPair();
      auto [dst, dst_r] = co_await testing::TcpPair();
      std::string payload(2 << 20, 'p');
      for (size_t i = 0; i < payload.size(); i += 4093) payload[i] = static_cast<char>(i % 253);
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex,
          [](ConnPtr w, std::string p) -> Task<void> {
            (void)co_await w->Write(std::as_bytes(std::span(p.data(), p.size())));
            (void)w->CloseWrite();
          }(src_w, payload),
          asio::detached);
      int64_t copied = -1;
      asio::co_spawn(
          ex,
          [](ConnPtr d, ConnPtr s, int64_t* out) -> Task<void> {
            auto n = co_await Copy(d, s);
            *out = n ? *n : -1;
            CloseWriteOrClose(d);
            (void)s->Close();  // a failed copy must not leave the writer waiting
          }(dst, src, &copied),
          asio::detached);
      std::string got = co_await testing::ReadAll(dst_r);
      EXPECT_EQ(copied, static_cast<int64_t>(payload.size()));
      EXPECT_TRUE(got == payload);
    });
  }).join();
}

TEST(Splice, ReadDeadlinePassingWhileBytesFlowEndsTheCopy) {
  testing::RunTask([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // The source is fed by a thread of its own that keeps it full, so the copy never finds
    // it empty and never waits for it.
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    int feeder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    CO_ASSERT_TRUE(feeder >= 0);
    auto at = acceptor.local_endpoint();
    CO_ASSERT_TRUE(::connect(feeder, at.data(), static_cast<socklen_t>(at.size())) == 0);
    auto [ec, accepted] = co_await acceptor.async_accept(ex, asio::as_tuple(asio::use_awaitable));
    CO_ASSERT_FALSE(ec);
    ConnPtr src = NewTcpConn(std::move(accepted));
    std::thread feed([feeder] {
      std::vector<char> chunk(65536, 'f');
      // Bounded: a copy that ignores its deadline ends when the feed does.
      for (size_t sent = 0; sent < (256u << 20);) {
        ssize_t n = ::send(feeder, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(feeder, SHUT_WR);
    });
    auto [dst, dst_r] = co_await testing::TcpPair();
    asio::co_spawn(
        ex, [](ConnPtr c) -> Task<void> { (void)co_await testing::ReadAll(c); }(dst_r), asio::detached);

    auto start = Clock::now();
    CO_ASSERT_TRUE(src->SetReadDeadline(Clock::now() + 50ms));
    auto r = co_await Copy(dst, src);
    auto took = Clock::now() - start;
    (void)src->Close();  // resets the feeder's connection: it stops
    (void)dst->Close();
    feed.join();
    ::close(feeder);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().IsTimeout()) << r.error().Message();
    EXPECT_GE(took, 45ms);
  });
}

}  // namespace
}  // namespace zelk::netio
