#include "kernel/common/netio/strand_check.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/tcp.h"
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

}  // namespace
}  // namespace zelk::netio
