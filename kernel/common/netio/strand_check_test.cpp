#include "kernel/common/netio/strand_check.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::netio {
namespace {

namespace asio = boost::asio;

// A listener puts each accepted connection on a strand of its own; reading it from the
// accepting task is the mistake the check catches.
Task<void> ReadAcceptedFromTheAcceptingTask() {
  auto ex = co_await asio::this_coro::executor;
  auto ln = ListenTCP(ex, Addr::FromIP("tcp", *ParseIP("127.0.0.1"), 0)).value();
  auto dialed = co_await DialTCP(ln->LocalAddr());
  auto accepted = co_await ln->Accept();
  std::array<std::byte, 1> b{};
  (void)co_await accepted.value().conn->Read(b);
}

TEST(StrandCheckDeathTest, SocketOperationOutsideItsStrandAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled out with NDEBUG";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(testing::RunTask(ReadAcceptedFromTheAcceptingTask),
               "socket operation awaited outside the socket.s strand");
}

// A connection accepted on its listener's thread runs on that thread's own executor; reading it
// from a task on another I/O thread of the same runtime is the same mistake.
void ReadAcceptedHereFromAnotherIoThread() {
  Runtime rt(2);
  rt.Start();
  const auto threads = IoExecutorsOf(rt.Executor());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0) return;
  auto ln = AdoptTCPListener(threads[0], fd, false, true).value();
  auto accepted = asio::co_spawn(
                      threads[0],
                      [ln]() -> Task<std::pair<ConnPtr, ConnPtr>> {
                        auto dialed = co_await DialTCP(ln->LocalAddr());
                        auto a = co_await ln->Accept();
                        co_return std::pair{std::move(dialed.value()), std::move(a.value().conn)};
                      },
                      asio::use_future)
                      .get();
  // The peer's end closes first, so the read ends by itself where nothing stops it.
  (void)accepted.first->Close();
  asio::co_spawn(
      threads[1],
      [conn = accepted.second]() -> Task<void> {
        std::array<std::byte, 1> b{};
        (void)co_await conn->Read(b);
      },
      asio::use_future)
      .get();
}

TEST(StrandCheckDeathTest, SocketOperationOnAnotherIoThreadAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled out with NDEBUG";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ReadAcceptedHereFromAnotherIoThread(), "socket operation awaited outside the socket.s strand");
}

}  // namespace
}  // namespace zelk::netio
