#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kernel/transport/vless/encryption/handshake_test_support.h"

namespace zelk::vless::encryption {
namespace {

using namespace testsupport;

bool WaitFor(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(Sweeper, RemovesDueSessionsWhileHandshakesRunAndStopsAtClose) {
  auto key = X25519Key();
  auto settings = MakeSettings("native", "0rtt", "600s", {key});
  auto client = *NewClient(settings.client);
  auto server = std::make_shared<ServerInstance>();
  auto now = std::make_shared<std::atomic<int64_t>>(6000);
  server->UnixNow = [now] { return now->load(); };
  server->SweepInterval = std::chrono::milliseconds(10);
  ASSERT_TRUE(server->Init({*DecodeKeyText(key.server)}, 0, 600, 0, "100-35-35"));

  // Issued at 6000: due in minute 112, kept through the sweeps of earlier minutes.
  ASSERT_TRUE(Connect(client, server, 10).server);
  ASSERT_EQ(server->Sessions()->Size(), 1u);
  now->store(111 * 60 + 59);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server->Sessions()->Size(), 1u);
  now->store(112 * 60);
  EXPECT_TRUE(WaitFor([&] { return server->Sessions()->Size() == 0; }));

  // The swept ticket is unknown now: the client's 0-RTT attempt is answered at random.
  auto late = Connect(client, server, 10);
  ASSERT_FALSE(late.server);
  EXPECT_EQ(late.server.error().Message(), "expired ticket");
  EXPECT_EQ(late.client_read_error, "new handshake needed");

  // After Close handshakes still work and store sessions, but nothing is swept any more.
  server->Close();
  ASSERT_TRUE(Connect(client, server, 10).server);
  ASSERT_EQ(server->Sessions()->Size(), 1u);
  now->store(SessionStore::DueMinute(112 * 60, 600, 0) * 60);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server->Sessions()->Size(), 1u);
}

}  // namespace
}  // namespace zelk::vless::encryption
