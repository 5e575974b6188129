// The plugin's whole client: TLS, WebSocket and Mux.Cool against our TLS and WebSocket server
// (what the server sees byte by byte), and Shadowsocks over it into a v2ray inbound.
#include <openssl/sha.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/socks5/addr.h"
#include "kernel/transport/v2rayplugin/v2rayplugin.h"
#include "kernel/transport/ws/testing_server.h"
#include "kernel/transport/ws/testing_v2ray.h"

namespace zelk::v2rayplugin {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;

std::string HexOf(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// The pin is the SHA-256 of the certificate's DER bytes, written as 64 lowercase hex digits, the
// form Option::Fingerprint is given in here.
std::string Pin(const tls::testing::TestCert& leaf) {
  auto der = leaf.DER();
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d;
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), d.data());
  return HexOf(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// With TLS and a Host header: the server name is the header's, the WebSocket request keeps
// the option's host in its URL but sends the header's Host line; the mux frames arrive as
// specified and the server's frames are read back.
TEST(V2rayPlugin, TlsWebsocketMuxAgainstOurServer) {
  tls::testing::TestPki pki;
  auto serverCfg = std::make_shared<tls::ServerConfig>();
  serverCfg->certificate = pki.Certificate(pki.Leaf("P-256"));
  serverCfg->alpn = {"http/1.1"};
  testing::RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto ex = co_await boost::asio::this_coro::executor;
    // The server task fills these by reference and sets served last; the client side checks served
    // before it compares them, so a server that stopped early is reported as such.
    std::string sni, alpn, firstBytes;
    ws::RequestHead req;
    bool served = false;
    // b is captured by value, so the server task holds its own reference to its end of the pair.
    boost::asio::co_spawn(
        ex,
        [&, b]() -> netio::Task<void> {
          auto t = co_await tls::Server(b, serverCfg);
          if (!t) co_return ADD_FAILURE() << t.error().Message();
          sni = (*t)->State().server_name;
          alpn = (*t)->State().negotiated_protocol;
          auto acc = co_await ws::wstest::Accept(*t);
          if (!acc) co_return ADD_FAILURE() << acc.error().Message();
          req = acc->request;
          // Exactly the client's first write: new-stream frame 14, data-frame head 8, "hello" 5.
          // Asking for more would hang the test, since the client sends nothing else until it has
          // read the reply.
          std::string got(14 + 8 + 5, '\0');
          if (!co_await netio::ReadFull(*acc->conn, std::as_writable_bytes(std::span(got)))) co_return ADD_FAILURE();
          firstBytes = got;
          // A keep-alive, then "back" in a data frame.
          std::string reply = std::string("\0\4\0\0\4\0", 6) + std::string("\0\4\0\0\2\1\0\4", 8) + "back";
          (void)co_await acc->conn->Write(AsBytes(reply));
          served = true;
          co_await testing::Echo(acc->conn);
        },
        boost::asio::detached);

    // The port has no effect on where the bytes go, as the connection is already made. The header
    // name is in lower case on purpose: it must still be found as "Host" when the server name is
    // chosen.
    Option opt{.Host = "127.0.0.1",
               .Port = "8443",
               .Path = "/plugin",
               .Headers = {{"host", "example.test"}, {"x-extra", "1"}},
               .TLS = true,
               .Fingerprint = Pin(pki.Leaf("P-256")),
               .Mux = true};
    auto conn = co_await NewV2rayObfs(Context::Background(), a, opt);
    CO_ASSERT_TRUE(conn);
    CO_ASSERT_TRUE(co_await (*conn)->Write(AsBytes("hello")));
    std::vector<std::byte> buf(16);
    auto n = co_await (*conn)->Read(buf);
    CO_ASSERT_TRUE(n);
    // The keep-alive in front of the reply must not surface; the first read gives the 4 bytes of
    // the data frame.
    EXPECT_EQ(AsString(std::span(buf).first(*n)), "back");
    CO_ASSERT_TRUE(served);
    EXPECT_EQ(sni, "example.test");
    EXPECT_EQ(alpn, "http/1.1");
    EXPECT_EQ(req.target, "/plugin");
    EXPECT_EQ(req.host, "example.test");
    // Set as "x-extra" and looked up as "X-Extra": the spelling of the name does not matter.
    EXPECT_EQ(ws::HeaderGet(req.header, "X-Extra"), "1");
    EXPECT_EQ(HexOf(firstBytes),
              "000c0000010001000001"
              "7f000001"
              "0004000002010005" +
                  HexOf("hello"));
    (void)(*conn)->Close();
  });
}

TEST(V2rayPlugin, BadPinFailsTheHandshake) {
  tls::testing::TestPki pki;
  auto serverCfg = std::make_shared<tls::ServerConfig>();
  serverCfg->certificate = pki.Certificate(pki.Leaf("P-256"));
  testing::RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto ex = co_await boost::asio::this_coro::executor;
    // The server's result is dropped, because the client is the side under test and its refusal
    // ends the handshake.
    boost::asio::co_spawn(
        ex, [b, serverCfg]() -> netio::Task<void> { (void)co_await tls::Server(b, serverCfg); }, boost::asio::detached);
    // Sixty-four zeros have the length of a SHA-256 pin but match no certificate here, so the
    // failure comes from the comparison and not from the form of the pin.
    Option opt{.Host = "example.test", .Path = "/", .TLS = true, .Fingerprint = std::string(64, '0')};
    auto conn = co_await NewV2rayObfs(Context::Background(), a, opt);
    CO_ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().Message().find("certificate fingerprints do not match"), std::string::npos)
        << conn.error().Message();
    opt.Fingerprint = "chrome";  // a browser name is no pin
    conn = co_await NewV2rayObfs(Context::Background(), a, opt);
    CO_ASSERT_FALSE(conn);
    (void)a->Close();
    (void)b->Close();
  });
}

// Shadowsocks (our AEAD stream) over the plugin's WebSocket, plain and in TLS, into v2ray's
// Shadowsocks inbound with its WebSocket transport.
TEST(V2rayPluginPeer, ShadowsocksIntoV2ray) {
  if (!testing::HaveProgram(ws::wstest::kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  tls::testing::TestPki pki;
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "v2ray");
  // One v2ray process serves both passes through two inbounds, so each needs a port of its own.
  int plain = testing::FreeLoopbackPort(), secure = testing::FreeLoopbackPort();
  // The security argument is either empty or starts with a comma, since it is spliced into
  // streamSettings right behind wsSettings. The closing "}}" ends streamSettings and then the
  // inbound.
  auto inbound = [](int port, const std::string& security) {
    return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"protocol":"shadowsocks","settings":{"method":"aes-128-gcm","password":"plugin-pw","network":"tcp"},)"
           R"("streamSettings":{"network":"ws","wsSettings":{"path":"/ss"})" +
           security + "}}";
  };
  std::string tlsSettings = R"(,"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + cert +
                            R"(","keyFile":")" + key + R"("}]})";
  ws::wstest::V2ray v2ray(R"({"log":{"loglevel":"none"},"inbounds":[)" + inbound(plain, "") + "," +
                              inbound(secure, tlsSettings) + R"(],"outbounds":[{"protocol":"freedom"}]})",
                          plain);
  ASSERT_TRUE(v2ray.Ready());
  // Ready was given the plain port, so the TLS inbound is waited for separately.
  ASSERT_TRUE(testing::WaitTcpListening(secure));
  // Method and password must equal those in the inbound's settings, or v2ray could not decrypt the
  // stream.
  auto cipher = shadowsocks::core::PickCipher("aes-128-gcm", {}, "plugin-pw");
  ASSERT_TRUE(cipher);
  for (bool useTls : {false, true}) {
    testing::RunTask([&]() -> netio::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // The echo target that v2ray dials through its freedom outbound; port 0 lets the system pick
      // a free one.
      auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
      CO_ASSERT_TRUE(ln);
      int port = useTls ? secure : plain;
      auto raw = co_await netio::DialTCP(*netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(port)));
      CO_ASSERT_TRUE(raw);
      Option opt{
          .Host = "example.test", .Path = "/ss", .TLS = useTls, .Fingerprint = useTls ? Pin(pki.Leaf("P-256")) : ""};
      auto conn = co_await NewV2rayObfs(Context::Background(), *raw, opt);
      CO_ASSERT_TRUE(conn);
      auto ss = (*cipher)->StreamConn(*conn);
      // A Shadowsocks stream begins with the target address in SOCKS form. It goes out in the same
      // write as the payload, and v2ray strips it before passing the rest on.
      auto target = *socks5::ParseAddrToSocksAddr((*ln)->LocalAddr());
      // An AEAD chunk holds at most 16,383 bytes of payload, so 50,000 bytes take at least four
      // chunks and test their joining. The letter differs per pass, so data from the wrong one
      // would not compare equal.
      std::string msg(50000, useTls ? 't' : 'p');
      std::string first(reinterpret_cast<const char*>(target.data()), target.size());
      CO_ASSERT_TRUE(co_await ss->Write(AsBytes(first + msg)));
      // Accepting comes after the write, as v2ray learns where to connect from the address in it;
      // the other way round both sides would wait.
      auto accepted = co_await (*ln)->Accept();
      CO_ASSERT_TRUE(accepted);
      boost::asio::co_spawn(accepted->executor, testing::Echo(accepted->conn), boost::asio::detached);
      std::string back(msg.size(), '\0');
      // The echo comes back in pieces of any size, so the read goes on until all 50,000 bytes are
      // in.
      CO_ASSERT_TRUE(co_await netio::ReadFull(*ss, std::as_writable_bytes(std::span(back))));
      EXPECT_EQ(back, msg) << useTls;
      (void)ss->Close();
      (void)(*ln)->Close();
    });
  }
}

}  // namespace
}  // namespace zelk::v2rayplugin
