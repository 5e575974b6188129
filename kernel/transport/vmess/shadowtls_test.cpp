// The stream TLS layer in its ShadowTLS mode against our ShadowTLS server, whose handshake
// server is a real TLS server (openssl s_server): versions 2 and 3 carry the inner stream, and
// a wrong password only ever meets the handshake server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/openssl_server.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/shadowtls/server.h"
#include "kernel/transport/vmess/tls.h"

namespace zelk::vmess {
namespace {

// Serves as the dialer the ShadowTLS server uses to reach its handshake server. The context and
// the first string are ignored, and the address must parse as a TCP host and port or the dial
// fails before any connection is made.
netio::Task<Result<netio::ConnPtr>> DialSite(Context, std::string, std::string address) {
  auto addr = netio::ParseAddrPort("tcp", address);
  if (!addr) co_return Failf("bad address {}", address);
  co_return co_await netio::DialTCP(*addr);
}

// One row of the table: what the client is configured with, and whether it should get a tunnel.
// The server's version follows the row, but its password stays "secret".
struct ShadowCase {
  int version;
  std::string clientPassword;
  std::string clientFingerprint;
  bool reaches;
};

TEST(StreamTLSShadowTLS, ReachesOurShadowTLSServer) {
  if (!zelk::testing::HaveProgram("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
  tls::testing::TestPki pki;
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "site");
  // The site must speak TLS 1.3 and hold a certificate of the test CA. A port of 0 means the
  // server did not start.
  zelk::testing::OpensslServer site({"-rev", "-cert", cert, "-key", key, "-tls1_3"});
  ASSERT_NE(site.Port(), 0);
  const std::vector<ShadowCase> cases = {
      {2, "secret", "", true},       {2, "secret", "chrome", true}, {3, "secret", "", true},
      {3, "secret", "chrome", true}, {3, "wrong", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + "/" + c.clientPassword + "/" + c.clientFingerprint);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // Port 0 lets the system pick a free port; the dial below reads it back through LocalAddr.
      auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
      CO_ASSERT_TRUE(ln);
      shadowtls::HandshakeConfig handshake{"127.0.0.1:" + std::to_string(site.Port()), DialSite};
      auto config = shadowtls::NewServerConfig(c.version, "secret", {{"user", "secret"}}, handshake, {}, false,
                                               shadowtls::kWildcardSNIOff);
      CO_ASSERT_TRUE(config);
      // The server runs detached, so this coroutine can go on to act as the client. It captures by
      // value because it may outlive this scope, and co_spawn keeps the lambda alive while it
      // runs.
      boost::asio::co_spawn(
          ex,
          [ln = *ln, config = *config]() -> netio::Task<void> {
            auto a = co_await ln->Accept();
            if (!a) co_return;
            boost::asio::co_spawn(
                a->executor,
                [conn = a->conn, config]() -> netio::Task<void> {
                  auto inner = co_await shadowtls::Server(Context::Background(), conn, config);
                  if (!inner) {
                    (void)conn->Close();
                    co_return;
                  }
                  co_await zelk::testing::Echo(*inner);
                },
                boost::asio::detached);
          },
          boost::asio::detached);
      auto raw = co_await netio::DialTCP((*ln)->LocalAddr());
      CO_ASSERT_TRUE(raw);
      (void)(*raw)->SetDeadline(Clock::now() + std::chrono::seconds(10));
      TLSConfig tlsConfig;
      tlsConfig.Host = "example.test";
      // The site's certificate comes from a test CA outside the trusted roots.
      tlsConfig.SkipCertVerify = true;
      tlsConfig.ClientFingerprint = c.clientFingerprint;
      tlsConfig.ShadowTLS = ShadowTLSConfig{c.clientPassword, c.version};
      auto conn = co_await StreamTLSConn(Context::Background(), *raw, tlsConfig);
      if (!c.reaches) {
        // Version 3 notices that no ShadowTLS server answered.
        EXPECT_FALSE(conn);
        (void)(*raw)->Close();
        (void)(*ln)->Close();
        // Ends only this row's task; the loop goes on with the next one.
        co_return;
      }
      CO_ASSERT_TRUE(conn);
      // 30,000 bytes exceed the 16,384-byte plaintext limit of one TLS record, so the message has
      // to cross in several records.
      std::string msg(30000, 's');
      // Varies every seventh byte (0 gives 'a', 7 gives 'h', 28 gives 'c'), so lost or reordered
      // pieces show up in the comparison.
      for (size_t i = 0; i < msg.size(); i += 7) msg[i] = char('a' + i % 26);
      CO_ASSERT_TRUE(co_await (*conn)->Write(std::as_bytes(std::span(msg))));
      std::string back(msg.size(), '\0');
      // The echo may return in pieces, so the read goes on until the buffer is full.
      CO_ASSERT_TRUE(co_await netio::ReadFull(**conn, std::as_writable_bytes(std::span(back))));
      EXPECT_TRUE(back == msg);
      (void)(*conn)->Close();
      (void)(*ln)->Close();
    });
  }
}

}  // namespace
}  // namespace zelk::vmess
