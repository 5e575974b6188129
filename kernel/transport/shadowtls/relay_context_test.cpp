// The relay to the handshake server whose context ends on another thread, and who is then
// the connections' last owner.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/common/testing/lingering_close.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/shadowtls/server_steps.h"

namespace zelk::shadowtls {
namespace {

using namespace std::chrono_literals;

// The context ends on another thread while both sides are silent: the relay ends with the
// context's error, and the client's connection goes on the relay's own thread, however long
// the ending thread holds it in its close.
TEST(RelayToFallback, AConnectionClosedByTheEndingThreadIsDestroyedOnTheRelaysThread) {
  std::future<std::thread::id> destroyed;
  std::thread::id relayThread;
  auto got = zelk::testing::RunTask([&]() -> netio::Task<Result<Served>> {
    relayThread = std::this_thread::get_id();
    auto [client, clientPeer] = co_await zelk::testing::TcpPair();
    auto [site, sitePeer] = co_await zelk::testing::TcpPair();
    auto lingering = std::make_shared<zelk::testing::LingeringCloseConn>(std::move(client));
    destroyed = lingering->DestroyedOn();
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread ender([cancel = std::move(cancel)] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto served = co_await RelayToFallback(ctx, std::move(lingering), std::move(site));
    ender.join();  // the ending thread is done with the connections by now, whoever holds them
    (void)clientPeer->Close();
    (void)sitePeer->Close();
    co_return served;
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrCanceled()) << got.error().Message();
  ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(destroyed.get(), relayThread);
}

}  // namespace
}  // namespace zelk::shadowtls
