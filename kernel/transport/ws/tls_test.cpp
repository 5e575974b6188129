// The upgrade inside TLS with Encrypted Client Hello, from the engine's standard hello and from
// a browser profile's, against our ECH server carrying our WebSocket server. (Debian has no
// ECH server; the browser profile without ECH meets v2ray in peer_test.cpp.)
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/convert/base64.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/component/ech/generate.h"
#include "kernel/component/ech/handshake/session.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/ws/client.h"
#include "kernel/transport/ws/testing_server.h"

namespace zelk::ws {
namespace {

using net::testconn::AsBytes;

// What the server side saw of one connection.
struct Seen {
  std::string server_name;
  std::string target;
};

netio::Task<void> ServeEchWebsocket(netio::ConnPtr raw, ech::handshake::ServerSettings settings, Seen* seen) {
  auto secured = co_await ech::handshake::Server(raw, settings);
  if (!secured) {
    ADD_FAILURE() << "server handshake: " << secured.error().Message();
    (void)raw->Close();
    co_return;
  }
  seen->server_name = (*secured)->State().server_name;
  auto acc = co_await wstest::Accept(*secured);
  if (!acc) {
    ADD_FAILURE() << "upgrade: " << acc.error().Message();
    (void)(*secured)->Close();
    co_return;
  }
  seen->target = acc->request.target;
  co_await testing::Echo(acc->conn);
}

// Our ECH server for example.test (public name public.test) with fresh keys.
class WebsocketTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    auto leaf =
        tls::testing::MakeCert({.altNames = "DNS:example.test,DNS:public.test", .keyType = "P-256"}, &pki_.CA());
    auto keys = ech::GenerateECHKeys("public.test");
    ASSERT_TRUE(keys);
    auto server_tls = std::make_shared<tls::ServerConfig>();
    server_tls->certificate = pki_.Certificate(leaf);
    settings_.tls = server_tls;
    ASSERT_TRUE(ech::handshake::LoadECHKey(keys->KeysPEM, settings_));
    list_ = keys->List;
  }
  // The client's ECH settings for a configuration list, as an outbound gives them.
  static ech::ConfigPtr ClientECH(const ech::ConfigList& list) {
    auto text = std::string(reinterpret_cast<const char*>(list.data()), list.size());
    auto config = ech::NewFixedConfig(convert::EncodeBase64(text, convert::Alphabet::kStd, true));
    EXPECT_TRUE(config);
    return config ? *config : nullptr;
  }

  tls::testing::TestPki pki_;
  ech::handshake::ServerSettings settings_;
  ech::ConfigList list_;
};

TEST_F(WebsocketTLS, EncryptedClientHelloWithEitherHello) {
  auto ech_config = ClientECH(list_);
  auto& settings = settings_;
  auto& pki = pki_;
  // "" takes the engine's standard hello; a profile name the fingerprinting client.
  for (std::string fingerprint : {"", "chrome", "firefox"}) {
    SCOPED_TRACE("fingerprint " + fingerprint);
    Seen seen;
    testing::RunTask([&]() -> netio::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [raw, in] = co_await testing::TcpPair();
      boost::asio::co_spawn(ex, ServeEchWebsocket(in, settings, &seen), boost::asio::detached);
      auto tls_config = pki.Config("example.test");
      tls_config->NextProtos = {"http/1.1"};
      WebsocketConfig cfg{.Host = "example.test",
                          .Port = std::to_string(in->LocalAddr().port),
                          .Path = "/ech",
                          .TLS = true,
                          .TLSConfig = tls_config,
                          .ECHConfig = ech_config,
                          .ClientFingerprint = fingerprint};
      auto conn = co_await StreamWebsocketConn(Context::Background(), raw, cfg);
      CO_ASSERT_TRUE(conn);
      // The upgrade ran in the TLS connection beneath, whose server took the sealed hello.
      tls::Conn* secured = nullptr;
      for (auto c = (*conn)->Upstream(); c && !secured; c = c->Upstream()) secured = dynamic_cast<tls::Conn*>(c.get());
      CO_ASSERT_TRUE(secured);
      EXPECT_TRUE(secured->State().ech_accepted);
      std::string msg(40'000, 'e');
      for (size_t i = 0; i < msg.size(); i += 13) msg[i] = char('A' + i % 26);
      CO_ASSERT_TRUE(co_await (*conn)->Write(AsBytes(msg)));
      std::string back(msg.size(), '\0');
      CO_ASSERT_TRUE(co_await netio::ReadFull(**conn, std::as_writable_bytes(std::span(back))));
      EXPECT_EQ(back, msg);
      (void)(*conn)->Close();
    });
    EXPECT_EQ(seen.server_name, "example.test");
    EXPECT_EQ(seen.target, "/ech");
  }
}

// A list the server's keys cannot open: the upgrade never starts, and the client reports ECH's
// refusal from both hellos.
TEST_F(WebsocketTLS, StaleECHListFailsTheHandshake) {
  auto stale = ech::GenerateECHKeys("public.test");
  ASSERT_TRUE(stale);
  auto ech_config = ClientECH(stale->List);
  auto& settings = settings_;
  auto& pki = pki_;
  for (std::string fingerprint : {"", "chrome"}) {
    SCOPED_TRACE("fingerprint " + fingerprint);
    testing::RunTask([&]() -> netio::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [raw, in] = co_await testing::TcpPair();
      boost::asio::co_spawn(
          ex,
          [&, c = in]() -> netio::Task<void> {
            auto secured = co_await ech::handshake::Server(c, settings);
            if (secured) {
              // The outer handshake completes; the client then closes, and no request comes.
              std::array<std::byte, 64> buf;
              EXPECT_FALSE(co_await (*secured)->Read(buf));
              (void)(*secured)->Close();
            }
            (void)c->Close();
          },
          boost::asio::detached);
      auto tls_config = pki.Config("example.test");
      WebsocketConfig cfg{.Host = "example.test",
                          .Path = "/",
                          .TLS = true,
                          .TLSConfig = tls_config,
                          .ECHConfig = ech_config,
                          .ClientFingerprint = fingerprint};
      auto conn = co_await StreamWebsocketConn(Context::Background(), raw, cfg);
      CO_ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().Message(), "tls: server rejected ECH");
      (void)raw->Close();
    });
  }
}

}  // namespace
}  // namespace zelk::ws
