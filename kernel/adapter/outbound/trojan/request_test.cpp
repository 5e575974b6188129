// The Trojan request as a server made of the kernel's own parts reads it: the TLS hello's
// ALPN, the optional Shadowsocks layer, the key, the command (3 for UDP) and the destination.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/trojan/test_peers.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/tls/server.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/socks5/read.h"

namespace zelk::outbound::trojantest {
namespace {

struct SeenRequest {
  std::vector<std::string> alpn;
  std::string key;
  int command = -1;
  std::string destination;
};

// Accepts one connection: TLS, then the cipher's layer when given, then the request.
netio::Task<void> ServeRequest(netio::ConnPtr raw, std::shared_ptr<const shadowsocks::Cipher> cipher, SeenRequest* seen) {
  auto& pki = TrustedPki();
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->certificate = pki.Certificate(pki.Leaf("P-256"));
  cfg->inspect_client_hello = [seen](const tls::ClientHello& hello, tls::ByteView) -> Result<void> {
    for (const auto& e : hello.extensions)
      if (e.type == 16) seen->alpn = tls::DecodeALPN(e.data).value_or(std::vector<std::string>{});
    return {};
  };
  auto server = co_await tls::Server(raw, cfg);
  if (!server) co_return;
  netio::ConnPtr conn = *server;
  if (cipher) conn = cipher->StreamConn(conn);
  std::string head(58, '\0');
  if (!co_await netio::ReadFull(*conn, std::as_writable_bytes(std::span(head)))) co_return;
  seen->key = head.substr(0, 56);
  std::byte cmd[1];
  if (!co_await netio::ReadFull(*conn, cmd)) co_return;
  seen->command = std::to_integer<int>(cmd[0]);
  auto addr = co_await socks5::ReadAddr0(*conn);
  if (!addr) co_return;
  seen->destination = socks5::String(*addr);
  (void)conn->Close();
}

netio::Task<void> ServeOneRequest(std::shared_ptr<netio::TcpListener> ln, std::shared_ptr<const shadowsocks::Cipher> cipher,
                                  SeenRequest* seen) {
  auto acc = co_await ln->Accept();
  if (acc) boost::asio::co_spawn(acc->executor, ServeRequest(acc->conn, cipher, seen), boost::asio::detached);
}

TEST(TrojanOutboundRequest, HeaderAlpnAndShadowsocksLayer) {
  struct Case {
    const char* name;
    const char* extra;
    constant::NetWork network;
    int command;
  };
  const Case cases[] = {
      {"tcp", "", constant::NetWork::TCP, 1},
      {"udp", "", constant::NetWork::UDP, 3},
      {"shadowsocks", ", ss-opts: {enabled: true, password: layer-pass}", constant::NetWork::TCP, 1},
  };
  for (const auto& c : cases) {
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto ln = *netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
      auto t = TrojanFromYaml("{name: t, server: 127.0.0.1, port: " + std::to_string(ln->LocalAddr().port) +
                              ", password: pw, sni: example.test" + c.extra + "}");
      CO_ASSERT_TRUE(t);
      std::shared_ptr<const shadowsocks::Cipher> cipher;
      if ((*t)->HasShadowsocks()) cipher = *shadowsocks::PickCipher("aes-128-gcm", {}, "layer-pass");
      SeenRequest seen;
      boost::asio::co_spawn(ex, ServeOneRequest(ln, cipher, &seen), boost::asio::detached);
      auto meta = std::make_shared<constant::Metadata>();
      meta->NetWork = c.network;
      meta->Host = "dest.example";
      meta->DstIP = netio::ParseIP("192.0.2.7");
      meta->DstPort = 5353;
      if (c.network == constant::NetWork::UDP) {
        auto pc = co_await (*t)->ListenPacketContext(Context::Background(), meta);
        CO_ASSERT_TRUE(pc);
        std::vector<std::byte> buf(512);
        (void)co_await (*pc)->ReadFrom(buf);  // until the server has read the request and closed
        (void)(*pc)->Close();
      } else {
        auto conn = co_await (*t)->DialContext(Context::Background(), meta);
        CO_ASSERT_TRUE(conn);
        std::vector<std::byte> buf(16);
        (void)co_await (*conn)->Read(buf);  // until the server has read the request and closed
        (void)(*conn)->Close();
      }
      EXPECT_EQ(seen.alpn, (std::vector<std::string>{"h2", "http/1.1"})) << c.name;
      EXPECT_EQ(seen.key, std::string((*t)->HexPassword().data(), 56)) << c.name;
      EXPECT_EQ(seen.command, c.command) << c.name;
      EXPECT_EQ(seen.destination, "dest.example:5353") << c.name;
      (void)ln->Close();
    });
  }
}

}  // namespace
}  // namespace zelk::outbound::trojantest
