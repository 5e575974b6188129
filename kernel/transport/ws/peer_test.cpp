// Against v2ray's WebSocket transport: our client carrying Trojan into a v2ray inbound (plain,
// and inside TLS from browser-profile hellos), and v2ray's client carrying SOCKS5 into our
// server. (The v2ray of Debian has no early data in
// its WebSocket transport: our early-data forms are checked against our own server.)
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/socks5/addr.h"
#include "kernel/transport/trojan/trojan.h"
#include "kernel/transport/ws/client.h"
#include "kernel/transport/ws/testing_server.h"
#include "kernel/transport/ws/testing_v2ray.h"

namespace zelk::ws {
namespace {

using net::testconn::AsBytes;
using wstest::V2ray;

constexpr const char* kPassword = "ws-peer-password";

netio::Addr Loopback(int port) { return *netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(port)); }

TEST(WebsocketPeer, OurClientIntoV2rayTrojanInbound) {
  if (!testing::HaveProgram(wstest::kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  int port = testing::FreeLoopbackPort();
  V2ray v2ray(R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(port) +
                  R"(,"protocol":"trojan","settings":{"clients":[{"password":")" + kPassword +
                  R"("}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/tunnel"}}}],)"
                  R"("outbounds":[{"protocol":"freedom"}]})",
              port);
  ASSERT_TRUE(v2ray.Ready());
  auto key = trojan::NewKey(kPassword);
  struct Case {
    std::string path;
    std::string error;  // of the first write, "" when the stream works
  };
  // v2ray matches the path without the query; a payload in the path is no path of its.
  for (const auto& c : std::vector<Case>{
           {"/tunnel", ""}, {"/tunnel?x=1&y=2", ""}, {"/elsewhere", "unexpected status: 404 Not Found"}}) {
    testing::RunTask([&]() -> netio::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto ln = netio::ListenTCP(ex, Loopback(0));
      CO_ASSERT_TRUE(ln);
      auto raw = co_await netio::DialTCP(Loopback(port));
      CO_ASSERT_TRUE(raw);
      WebsocketConfig cfg{.Host = "127.0.0.1", .Port = std::to_string(port), .Path = c.path};
      auto conn = co_await StreamWebsocketConn(Context::Background(), *raw, cfg);
      if (!c.error.empty()) {
        CO_ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().Message(), c.error);
        co_return;
      }
      CO_ASSERT_TRUE(conn);
      // The Trojan header, then a payload of several frames each way.
      auto target = *socks5::ParseAddrToSocksAddr((*ln)->LocalAddr());
      CO_ASSERT_TRUE(co_await trojan::WriteHeader(**conn, key, trojan::CommandTCP, target));
      std::string msg(200000, 'w');
      auto back = co_await testing::EchoThrough(**conn, **ln, msg);
      CO_ASSERT_TRUE(back);
      EXPECT_EQ(*back, msg) << c.path;
      (void)(*conn)->Close();
      (void)(*ln)->Close();
    });
  }
}

// wss with the fingerprinting client: the hello of a browser profile, its ALPN cut to
// http/1.1, answered by v2ray's TLS server.
TEST(WebsocketPeer, BrowserHelloIntoV2rayTlsInbound) {
  if (!testing::HaveProgram(wstest::kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  tls::testing::TestPki pki;
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "v2ray");
  int port = testing::FreeLoopbackPort();
  V2ray v2ray(R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(port) +
                  R"(,"protocol":"trojan","settings":{"clients":[{"password":")" + kPassword +
                  R"("}]},"streamSettings":{"network":"ws","security":"tls","wsSettings":{"path":"/secured"},)"
                  R"("tlsSettings":{"alpn":["http/1.1"],"certificates":[{"certificateFile":")" +
                  cert + R"(","keyFile":")" + key + R"("}]}}}],"outbounds":[{"protocol":"freedom"}]})",
              port);
  ASSERT_TRUE(v2ray.Ready());
  auto trojan_key = trojan::NewKey(kPassword);
  for (std::string fingerprint : {"chrome", "firefox", "safari"}) {
    SCOPED_TRACE(fingerprint);
    testing::RunTask([&]() -> netio::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto ln = netio::ListenTCP(ex, Loopback(0));
      CO_ASSERT_TRUE(ln);
      auto raw = co_await netio::DialTCP(Loopback(port));
      CO_ASSERT_TRUE(raw);
      WebsocketConfig cfg{.Host = "example.test",
                          .Port = std::to_string(port),
                          .Path = "/secured",
                          .TLS = true,
                          .TLSConfig = pki.Config("example.test"),
                          .ClientFingerprint = fingerprint};
      auto conn = co_await StreamWebsocketConn(Context::Background(), *raw, cfg);
      CO_ASSERT_TRUE(conn);
      auto target = *socks5::ParseAddrToSocksAddr((*ln)->LocalAddr());
      CO_ASSERT_TRUE(co_await trojan::WriteHeader(**conn, trojan_key, trojan::CommandTCP, target));
      std::string msg(100000, 's');
      for (size_t i = 0; i < msg.size(); i += 17) msg[i] = char('0' + i % 10);
      auto back = co_await testing::EchoThrough(**conn, **ln, msg);
      CO_ASSERT_TRUE(back);
      EXPECT_EQ(*back, msg);
      (void)(*conn)->Close();
      (void)(*ln)->Close();
    });
  }
}

// v2ray's SOCKS5 client over its WebSocket client into our server; the test plays the SOCKS5
// server by hand and echoes the payload. v2ray dials for the readiness probe's connection too
// and drops that dial at any step once the probe has gone, so a connection that ends early is
// no failure: the payload's echo is what proves the exchange. That dial may also come after
// the test's own connection is done, so what it saw is shared, not the test's locals.
struct Upgrade {
  std::string target, host;
};

netio::Task<void> ServeSocksOverWebsocket(netio::ConnPtr raw, std::shared_ptr<Upgrade> seen) {
  auto acc = co_await wstest::Accept(std::move(raw));
  if (!acc) co_return;
  seen->target = acc->request.target;
  seen->host = acc->request.host;
  auto& c = *acc->conn;
  std::array<std::byte, 262> buf;
  bool ok = co_await netio::ReadFull(c, std::span(buf).first(2)) &&
            co_await netio::ReadFull(c, std::span(buf).first(std::to_integer<size_t>(buf[1])));
  ok = ok && co_await c.Write(AsBytes(std::string_view("\x05\x00", 2)));
  // Request: VER CMD RSV ATYP=1 addr(4) port(2).
  ok = ok && co_await netio::ReadFull(c, std::span(buf).first(10)) && buf[3] == std::byte{1};
  ok = ok && co_await c.Write(AsBytes(std::string_view("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)));
  if (ok) co_await testing::Echo(acc->conn);
}

TEST(WebsocketPeer, V2rayClientIntoOurServer) {
  if (!testing::HaveProgram(wstest::kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ln = netio::ListenTCP(ex, Loopback(0));
    CO_ASSERT_TRUE(ln);
    int entry = testing::FreeLoopbackPort();
    auto ours = std::to_string((*ln)->LocalAddr().port);
    V2ray v2ray(R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(entry) +
                    R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":9,"network":"tcp"}}],)"
                    R"("outbounds":[{"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":)" +
                    ours + R"(}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/from-v2ray"}}}]})",
                entry);
    CO_ASSERT_TRUE(v2ray.Ready());
    auto client = co_await netio::DialTCP(Loopback(entry));
    CO_ASSERT_TRUE(client);
    std::string msg = "through v2ray's websocket";
    CO_ASSERT_TRUE(co_await (*client)->Write(AsBytes(msg)));
    auto seen = std::make_shared<Upgrade>();
    boost::asio::co_spawn(
        ex,
        [seen, l = *ln]() -> netio::Task<void> {
          for (;;) {
            auto accepted = co_await l->Accept();
            if (!accepted) co_return;
            boost::asio::co_spawn(accepted->executor, ServeSocksOverWebsocket(accepted->conn, seen),
                                  boost::asio::detached);
          }
        },
        boost::asio::detached);
    std::string back(msg.size(), '\0');
    CO_ASSERT_TRUE(co_await netio::ReadFull(**client, std::as_writable_bytes(std::span(back))));
    EXPECT_EQ(back, msg);
    EXPECT_EQ(seen->target, "/from-v2ray");
    EXPECT_EQ(seen->host, "127.0.0.1:" + ours);
    (void)(*client)->Close();
    (void)(*ln)->Close();
  });
}

}  // namespace
}  // namespace zelk::ws
