// The client handshake against Dante's SOCKS server: a connect to an echo of the test.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/socks5/handshake.h"

namespace zelk::socks5 {
namespace {

// Serves both as the check for an installed server and as the program to start; without it the
// test is skipped.
constexpr const char* kDante = "/usr/sbin/danted";

TEST(Socks5Peer, ClientHandshakeThroughDante) {
  if (!testing::HaveProgram(kDante)) GTEST_SKIP() << "danted (dante-server) is not installed";
  int port = testing::FreeLoopbackPort();
  // The port in the name keeps runs on different ports from sharing a file.
  auto conf = std::filesystem::temp_directory_path() / ("socks5_peer_" + std::to_string(port) + ".conf");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Dante starts.
  std::ofstream(conf) << "logoutput: /dev/null\ninternal: 127.0.0.1 port = " << port
                      << "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                         "user.privileged: root\nuser.unprivileged: nobody\n"
                         "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                         "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  testing::PeerProcess dante({kDante, "-f", conf.string()});
  bool ready = testing::WaitTcpListening(port);
  // Removed after the wait, since Dante reads it while starting, and before the assertion, so a
  // failed start leaves no file behind.
  std::filesystem::remove(conf);
  ASSERT_TRUE(ready);
  testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Port 0 lets the system choose; LocalAddr below supplies the real port for the target.
    auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    CO_ASSERT_TRUE(ln);
    auto conn = co_await netio::DialTCP(*netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(port)));
    CO_ASSERT_TRUE(conn);
    auto target = *ParseAddrToSocksAddr((*ln)->LocalAddr());
    auto bound = co_await ClientHandshake(*conn, target, kCmdConnect, std::nullopt);
    CO_ASSERT_TRUE(bound);
    EXPECT_TRUE(String(*bound).starts_with("127.0.0.1:")) << String(*bound);
    // Accepting this late works because the system completes Dante's connection in the listen
    // queue, so the handshake does not depend on Accept.
    auto accepted = co_await (*ln)->Accept();
    CO_ASSERT_TRUE(accepted);
    // Runs beside this coroutine; awaiting the echo here would block before the message is sent.
    boost::asio::co_spawn(accepted->executor, testing::Echo(accepted->conn), boost::asio::detached);
    // back gets its full size first, as ReadFull fills exactly the span it is given.
    std::string msg = "through dante", back(msg.size(), '\0');
    CO_ASSERT_TRUE(co_await (*conn)->Write(std::as_bytes(std::span(msg))));
    CO_ASSERT_TRUE(co_await netio::ReadFull(**conn, std::as_writable_bytes(std::span(back))));
    EXPECT_EQ(back, msg);
    (void)(*conn)->Close();
    (void)(*ln)->Close();
  });
}

}  // namespace
}  // namespace zelk::socks5
