// The handshake's context ending on another thread, and who is then the connection's last owner.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/common/testing/lingering_close.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/component/tls/uconn.h"

namespace zelk::tlsclient {
namespace {

using namespace std::chrono_literals;
using zelk::testing::RunTask;

// The context ends on another thread while the handshake waits for a server that says
// nothing: the handshake fails, and once its owner lets go the connection goes on the
// handshake's own thread, however long the ending thread holds it in its close.
TEST(UConnContext, AConnectionClosedByTheEndingThreadIsDestroyedOnTheHandshakesThread) {
  std::future<std::thread::id> destroyed;
  std::thread::id handshakeThread;
  auto got = RunTask([&]() -> netio::Task<Result<void>> {
    handshakeThread = std::this_thread::get_id();
    auto [client, silent] = co_await testing::TcpPair();
    auto lingering = std::make_shared<testing::LingeringCloseConn>(std::move(client));
    destroyed = lingering->DestroyedOn();
    auto cfg = std::make_shared<ca::TLSConfig>();
    cfg->ServerName = "silent.example.test";
    auto u = UClient(std::move(lingering), std::move(cfg), GetFingerprint("chrome").first);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread ender([cancel = std::move(cancel)] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto conn = co_await u->Handshake(ctx);
    u.reset();
    ender.join();  // the ending thread is done with the connection by now, whoever holds it
    (void)silent->Close();
    if (conn) co_return Result<void>{};
    co_return Fail(conn.error());
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrCanceled()) << got.error().Message();
  ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(destroyed.get(), handshakeThread);
}

}  // namespace
}  // namespace zelk::tlsclient
