// The shadow-tls plugin end to end: our Shadowsocks outbound, through our ShadowTLS server
// (whose handshake server is openssl s_server), to shadowsocks-libev's ss-server, to a local
// HTTP server.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/adapter/outbound/shadowsocks/test_support.h"
#include "kernel/adapter/test_support.h"
#include "kernel/common/net/relay.h"
#include "kernel/common/testing/openssl_server.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/shadowtls/server.h"

namespace zelk::outbound::shadowsocks {
namespace {

using namespace sstest;  // NOLINT: test helpers

// The server config takes it both as the plain password and as that of its one user, so one call
// serves all three versions. It differs from the Shadowsocks password, which keeps the two layers
// apart.
constexpr const char* kShadowTLSPassword = "plugin-shadow-tls-password";

// Ignores the context and the network name. The address must be a literal IP and port, since the
// parse result is used unchecked. It serves as the ShadowTLS server's dialer to the handshake site
// and as the front's dialer to ss-server.
netio::Task<Result<netio::ConnPtr>> DialAddress(Context, std::string, std::string address) {
  co_return co_await netio::DialTCP(*netio::ParseAddrPort("tcp", address));
}

using OpenConns = std::shared_ptr<std::vector<netio::ConnPtr>>;  // closed when the test ends

// Serves each connection: the ShadowTLS handshake, then the inner stream relayed to ss-server.
netio::Task<void> ShadowTLSFront(std::shared_ptr<netio::TcpListener> ln,
                                 std::shared_ptr<const shadowtls::ServerConfig> config, int ssPort, OpenConns open) {
  // Ends once Accept fails, which closing the listener at the end of the test brings about.
  for (;;) {
    auto a = co_await ln->Accept();
    if (!a) co_return;
    // Recorded before the handshake, so that the test can also close a connection that is stuck in
    // it.
    open->push_back(a->conn);
    // One task for each connection keeps the accept loop free. The lambda takes parameters and
    // captures nothing: parameters live in the coroutine's frame, while captures would die with
    // the temporary lambda at the end of this statement.
    boost::asio::co_spawn(
        a->executor,
        [](netio::ConnPtr conn, std::shared_ptr<const shadowtls::ServerConfig> config, int ssPort,
           OpenConns open) -> netio::Task<void> {
          // The inner stream is still Shadowsocks ciphertext; the front passes it on without
          // decrypting it.
          auto inner = co_await shadowtls::Server(Context::Background(), conn, config);
          if (!inner) {
            ADD_FAILURE() << inner.error().Message();
            (void)conn->Close();
            co_return;
          }
          auto ss = co_await DialAddress({}, "tcp", "127.0.0.1:" + std::to_string(ssPort));
          if (!ss) co_return;
          open->push_back(*ss);
          co_await net::Relay(*inner, *ss);
        }(a->conn, config, ssPort, open),
        boost::asio::detached);
  }
}

// The parameter is the ShadowTLS protocol version.
class ShadowTLSPlugin : public ::testing::TestWithParam<int> {};

TEST_P(ShadowTLSPlugin, HttpRequestThroughSsServer) {
  if (!zelk::testing::HaveProgram(kSsServer)) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  if (!zelk::testing::HaveProgram("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
  const int version = GetParam();
  auto server = StartSsServer("aes-128-gcm");
  ASSERT_TRUE(server->Ready());
  tls::testing::TestPki pki;
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "site");
  // The handshake site is held to one TLS version: 1.3 for ShadowTLS version 3, 1.2 for versions 1
  // and 2.
  zelk::testing::OpensslServer site({"-rev", "-cert", cert, "-key", key, version == 3 ? "-tls1_3" : "-tls1_2"});
  ASSERT_NE(site.Port(), 0);
  adapter::testing::TestHttpServer http({.status = 204});

  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    CO_ASSERT_TRUE(ln);
    auto config = shadowtls::NewServerConfig(version, kShadowTLSPassword, {{"user", kShadowTLSPassword}},
                                             {"127.0.0.1:" + std::to_string(site.Port()), DialAddress}, {}, false,
                                             shadowtls::kWildcardSNIOff);
    CO_ASSERT_TRUE(config);
    auto open = std::make_shared<std::vector<netio::ConnPtr>>();
    boost::asio::co_spawn(ex, ShadowTLSFront(*ln, *config, server->Port(), open), boost::asio::detached);
    // The adapter's port is the front's, not ss-server's, so a request can only arrive by way of
    // ShadowTLS. The extra text begins with a comma because Adapter splices it in before the
    // entry's closing brace.
    auto ss =
        Adapter((*ln)->LocalAddr().port, "aes-128-gcm",
                std::string(R"(,"plugin":"shadow-tls","plugin-opts":{"host":"example.test","password":")") +
                    kShadowTLSPassword + R"(","skip-cert-verify":true,"version":)" + std::to_string(version) + "}");
    CO_ASSERT_TRUE(ss);
    // Each round dials anew through the same adapter, so the settings must survive a first use.
    for (int round = 0; round < 2; ++round) {
      auto ip = netio::ParseIP("127.0.0.1");
      auto c = co_await ss->DialContext(Context::Background(), TcpTo(netio::Addr::FromIP("tcp", *ip, http.port())));
      if (!c) {
        ADD_FAILURE() << c.error().Message();
        break;
      }
      (void)(*c)->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
      std::string request = "GET /generate_204 HTTP/1.1\r\nHost: origin.test\r\n\r\n";
      CO_ASSERT_TRUE(co_await (*c)->Write(std::as_bytes(std::span(request))));
      std::string reply;
      std::vector<std::byte> buf(256);
      // A reply may come in several reads. A 204 has no body, so the blank line after the headers
      // ends it; a failed read or the deadline breaks out with whatever has arrived.
      while (reply.find("\r\n\r\n") == std::string::npos) {
        auto n = co_await (*c)->Read(buf);
        if (!n) {
          ADD_FAILURE() << n.error().Message();
          break;
        }
        reply.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      // Twelve characters cover the protocol, a space and the status code: 8 + 1 + 3.
      EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 204") << reply;
      (void)(*c)->Close();
    }
    (void)(*ln)->Close();
    // Closes both sides of each relay, so that no relay task stays waiting on a read.
    for (auto& c : *open) (void)c->Close();
  });
  // One connection for each of the two rounds shows that both requests reached the HTTP server.
  EXPECT_EQ(http.connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(Versions, ShadowTLSPlugin, ::testing::Values(1, 2, 3));

}  // namespace
}  // namespace zelk::outbound::shadowsocks
