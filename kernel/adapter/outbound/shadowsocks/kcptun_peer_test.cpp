// The "kcptun" plugin end to end: our outbound through kcptun's kcptun-server to
// shadowsocks-libev's ss-server, and on to an echo.
#include <optional>

#include "kernel/adapter/outbound/shadowsocks/test_support.h"
#include "kernel/common/net/test_conn.h"

namespace zelk::outbound::shadowsocks {
namespace {

using namespace sstest;  // NOLINT: test helpers

// Taken as a fixed path, so the test is skipped where the program is installed elsewhere.
constexpr const char* kKcptunServer = "/usr/bin/kcptun-server";

// The parameter is the name of kcptun's own cipher. It goes to both ends, since the tunnel only
// works when key and cipher agree; the Shadowsocks cipher inside stays aes-256-gcm.
class KcptunPlugin : public ::testing::TestWithParam<const char*> {};

TEST_P(KcptunPlugin, TcpThroughKcptunServerAndSsServer) {
  if (!zelk::testing::HaveProgram(kSsServer) || !zelk::testing::HaveProgram(kKcptunServer))
    GTEST_SKIP() << "ss-server or kcptun-server (shadowsocks-libev, kcptun) is not installed";
  auto ss_server = StartSsServer("aes-256-gcm");
  ASSERT_TRUE(ss_server->Ready());
  int port = zelk::testing::FreeLoopbackPort();
  // Held in an optional so that the test can end the process at a chosen point, before this scope
  // closes.
  std::optional<zelk::testing::PeerProcess> kcptun(
      std::in_place, std::vector<std::string>{kKcptunServer, "-l", "127.0.0.1:" + std::to_string(port), "-t",
                                              "127.0.0.1:" + std::to_string(ss_server->Port()), "--key", "plugin key",
                                              "--crypt", GetParam(), "--mode", "fast2", "--quiet"});
  ASSERT_TRUE(kcptun->Started());
  // The adapter dials kcptun-server's port, not ss-server's. The extra text starts with a comma
  // because it continues a list of entry fields; for "aes" it ends in "crypt":"aes"}.
  auto ss = Adapter(port, "aes-256-gcm",
                    std::string(R"(,"plugin":"kcptun","plugin-opts":{"key":"plugin key","mode":"fast2","crypt":")") +
                        GetParam() + R"("})");
  ASSERT_TRUE(ss);
  EXPECT_TRUE(ss->SupportUOT());
  auto payload = RandomPayload(120000);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    co_await net::testconn::Sleep(std::chrono::milliseconds(300));  // kcptun-server binds its port
    // Port 0 lets the system pick a free port, which LocalAddr then reports as the destination to
    // dial.
    auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    CO_ASSERT_TRUE(ln);
    boost::asio::co_spawn(ex, EchoServer(*ln), boost::asio::detached);
    // Two connections one after the other through the same adapter, so the second shows that the
    // path still works once the first has closed.
    for (int i = 0; i < 2; ++i) {
      auto c = co_await ss->DialContext(Context::Background(), TcpTo((*ln)->LocalAddr()));
      if (!c) {
        // Leaves the loop, not the coroutine, so the adapter, the peer and the listener are still
        // shut down below.
        ADD_FAILURE() << c.error().Message();
        break;
      }
      CO_ASSERT_TRUE(co_await (*c)->Write(payload));
      std::vector<std::byte> back(payload.size());
      (void)(*c)->SetReadDeadline(Clock::now() + std::chrono::seconds(20));
      // Waits for all 120000 bytes; the deadline of 20 seconds makes a stalled tunnel fail here
      // instead of hanging the test.
      auto r = co_await netio::ReadFull(**c, back);
      EXPECT_TRUE(r.has_value());
      EXPECT_TRUE(back == payload);
      EXPECT_EQ((*c)->Chains().Last(), "ss-test");
      (void)(*c)->Close();
    }
    // Dropping the proxy ends its sessions; the peer goes with its connections.
    EXPECT_TRUE(ss->Close().has_value());
    kcptun.reset();
    (void)(*ln)->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Ciphers, KcptunPlugin, ::testing::Values("aes", "none"));

}  // namespace
}  // namespace zelk::outbound::shadowsocks
