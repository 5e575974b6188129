// Against v2ray's trojan inbound with HTTP/2 stream settings over TLS: our Trojan header and
// bytes go through our TLS client and our h2 transport, and come back from an echo target.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/http/h2_conn.h"
#include "kernel/transport/trojan/trojan.h"

namespace zelk::transport::http {
namespace {

constexpr const char* kV2ray = "/usr/bin/v2ray";
constexpr const char* kPassword = "h2-peer-password";

// The test plays both ends: it dials v2ray's inbound as the client and listens as the target. The
// freedom outbound connects to the address in the Trojan header, which closes the loop.
TEST(H2Peer, TrojanOverH2AgainstV2ray) {
  // Skipped rather than failed, so the suite also passes on machines without the program.
  if (!testing::HaveProgram(kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  tls::testing::TestPki pki;
  // Written to disk because the v2ray configuration names the certificate and key by path.
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "v2ray");
  int port = testing::FreeLoopbackPort();
  auto config = pki.Write(
      "v2ray.json", R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(port) +
                        R"(,"protocol":"trojan","settings":{"clients":[{"password":")" + kPassword +
                        R"("}]},"streamSettings":{"network":"http","security":"tls",)"
                        R"("httpSettings":{"host":["example.test"],"path":"/h2tunnel"},)"
                        R"("tlsSettings":{"alpn":["h2"],"certificates":[{"certificateFile":")" +
                        cert + R"(","keyFile":")" + key + R"("}]}}}],"outbounds":[{"protocol":"freedom"}]})");
  testing::PeerProcess v2ray({kV2ray, "-config", config});
  // A started process may not be listening yet, and dialling too early would be refused.
  ASSERT_TRUE(v2ray.Started() && testing::WaitTcpListening(port));
  testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Port 0 lets the system choose; the real port is read back through LocalAddr when the Trojan
    // header is built.
    auto target = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    CO_ASSERT_TRUE(target);
    auto raw = co_await netio::DialTCP(*netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(port)));
    CO_ASSERT_TRUE(raw);
    auto cfg = pki.Config();
    // Has to be set before StandardClientHello reads the config below, so that the hello offers
    // the protocol the inbound is set to. StreamH2Conn does not check what was negotiated.
    cfg->NextProtos = {"h2"};
    auto tls_conn = co_await tls::Client(*raw, cfg, std::move(*tls::StandardClientHello(*cfg)));
    CO_ASSERT_TRUE(tls_conn);
    auto conn =
        co_await StreamH2Conn(Context::Background(), *tls_conn, {.Hosts = {"example.test"}, .Path = "/h2tunnel"});
    CO_ASSERT_TRUE(conn);
    auto addr = *socks5::ParseAddrToSocksAddr((*target)->LocalAddr());
    // This is the first write on conn, so it sends the PUT and waits for v2ray's response head
    // before any header byte goes out.
    CO_ASSERT_TRUE(co_await trojan::WriteHeader(**conn, trojan::NewKey(kPassword), trojan::CommandTCP, addr));
    std::string msg(50'000, 'm');
    // Marks every 11th byte with a changing letter: i = 11 gives 'L', i = 22 gives 'W', i = 33
    // gives 'H'.
    for (size_t i = 0; i < msg.size(); i += 11) msg[i] = char('A' + i % 26);
    CO_ASSERT_TRUE(co_await (*conn)->Write(std::as_bytes(std::span(msg))));
    // v2ray learns the target from the Trojan header, so waiting here before that header was
    // written would never end.
    auto accepted = co_await (*target)->Accept();
    CO_ASSERT_TRUE(accepted);
    boost::asio::co_spawn(accepted->executor, testing::Echo(accepted->conn), boost::asio::detached);
    std::string back(msg.size(), '\0');
    auto r = co_await netio::ReadFull(**conn, std::as_writable_bytes(std::span(back)));
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(back, msg);
    (void)(*conn)->Close();
    (void)(*target)->Close();
  });
}

}  // namespace
}  // namespace zelk::transport::http
