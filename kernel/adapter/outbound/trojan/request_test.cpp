// The Trojan request as a server made of the kernel's own parts reads it: the TLS hello's
// ALPN, the optional Shadowsocks layer, the key, the command (3 for UDP) and the destination.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/trojan/test_peers.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/transport/gun/server.h"
#include "kernel/transport/gun/transport.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/socks5/read.h"

namespace zelk::outbound::trojantest {
namespace {

struct SeenRequest {
  std::vector<std::string> alpn;
  std::string key;
  // Starts at -1, which no command byte can produce, so a request that was never read cannot pass
  // for a real one.
  int command = -1;
  std::string destination;
};

// Accepts one connection: TLS, then the cipher's layer when given, then the request.
// The request's fields off a stream on which it comes first.
netio::Task<bool> ReadTrojanRequest(netio::Conn& conn, SeenRequest* seen) {
  // 56 characters of hex key plus the line break (CR LF) make 58 bytes. The line break is read but
  // not kept.
  std::string head(58, '\0');
  if (!co_await netio::ReadFull(conn, std::as_writable_bytes(std::span(head)))) co_return false;
  seen->key = head.substr(0, 56);
  std::byte cmd[1];
  if (!co_await netio::ReadFull(conn, cmd)) co_return false;
  seen->command = std::to_integer<int>(cmd[0]);
  auto addr = co_await socks5::ReadAddr0(conn);
  if (!addr) co_return false;
  seen->destination = socks5::String(*addr);
  // The closing line break has to be consumed as well, so that the next byte on the stream is
  // payload. The echo server below relies on this, or it would send the break back to the client.
  std::byte crlf[2];
  co_return bool(co_await netio::ReadFull(conn, crlf));
}

// The callback keeps the raw seen pointer, so the record must outlive every handshake made with
// this config.
std::shared_ptr<tls::ServerConfig> RequestServerConfig(std::vector<std::string> alpn, SeenRequest* seen) {
  auto& pki = TrustedPki();
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->certificate = pki.Certificate(pki.Leaf("P-256"));
  cfg->alpn = std::move(alpn);
  // Records what the client offers, not what is agreed on: ServeRequest passes an empty ALPN list
  // of its own and the test still expects the client's full offer.
  cfg->inspect_client_hello = [seen](const tls::ClientHello& hello, tls::ByteView) -> Result<void> {
    // Extension type 16 is ALPN. A body that cannot be decoded is recorded as an empty list, and
    // the success returned below lets the handshake go on.
    for (const auto& e : hello.extensions)
      if (e.type == 16) seen->alpn = tls::DecodeALPN(e.data).value_or(std::vector<std::string>{});
    return {};
  };
  return cfg;
}

// The layers are opened in the order the client wraps them: TLS outside, the cipher inside it, the
// Trojan request innermost. The connection is closed even after a partial read, which releases the
// client waiting in its own read.
netio::Task<void> ServeRequest(netio::ConnPtr raw, std::shared_ptr<const zelk::shadowsocks::core::Cipher> cipher,
                               SeenRequest* seen) {
  auto server = co_await tls::Server(raw, RequestServerConfig({}, seen));
  if (!server) co_return;
  netio::ConnPtr conn = *server;
  if (cipher) conn = cipher->StreamConn(conn);
  (void)co_await ReadTrojanRequest(*conn, seen);
  (void)conn->Close();
}

// Takes a single connection; a null cipher means that the request follows directly on TLS.
netio::Task<void> ServeOneRequest(std::shared_ptr<netio::TcpListener> ln,
                                  std::shared_ptr<const zelk::shadowsocks::core::Cipher> cipher, SeenRequest* seen) {
  auto acc = co_await ln->Accept();
  if (acc) boost::asio::co_spawn(acc->executor, ServeRequest(acc->conn, cipher, seen), boost::asio::detached);
}

TEST(TrojanOutboundRequest, HeaderAlpnAndShadowsocksLayer) {
  struct Case {
    const char* name;
    const char* extra;
    api::NetWork network;
    int command;
  };
  const Case cases[] = {
      {"tcp", "", api::NetWork::TCP, 1},
      {"udp", "", api::NetWork::UDP, 3},
      {"shadowsocks", ", ss-opts: {enabled: true, password: layer-pass}", api::NetWork::TCP, 1},
  };
  for (const auto& c : cases) {
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto ln = *netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
      auto t = TrojanFromYaml("{name: t, server: 127.0.0.1, port: " + std::to_string(ln->LocalAddr().port) +
                              ", password: pw, sni: example.test" + c.extra + "}");
      CO_ASSERT_TRUE(t);
      std::shared_ptr<const zelk::shadowsocks::core::Cipher> cipher;
      // The YAML names no cipher method, so this case also pins the adapter's default as
      // aes-128-gcm. With another method or password the server could not read the request and the
      // key check below would fail.
      if ((*t)->HasShadowsocks()) cipher = *zelk::shadowsocks::core::PickCipher("aes-128-gcm", {}, "layer-pass");
      SeenRequest seen;
      // The server must be started before the dial, which waits for the TLS handshake. The record
      // lives in this coroutine's frame and is read only after the client's read has returned.
      boost::asio::co_spawn(ex, ServeOneRequest(ln, cipher, &seen), boost::asio::detached);
      auto meta = std::make_shared<api::Metadata>();
      meta->NetWork = c.network;
      // Both a host name and an address are set. The destination expected below is
      // dest.example:5353, so the name takes precedence over 192.0.2.7.
      meta->Host = "dest.example";
      meta->DstIP = netio::ParseIP("192.0.2.7");
      meta->DstPort = 5353;
      if (c.network == api::NetWork::UDP) {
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
      // The key is compared with the adapter's own hex form of the password, with the length of 56
      // given explicitly.
      EXPECT_EQ(seen.key, std::string((*t)->HexPassword().data(), 56)) << c.name;
      EXPECT_EQ(seen.command, c.command) << c.name;
      EXPECT_EQ(seen.destination, "dest.example:5353") << c.name;
      (void)ln->Close();
    });
  }
}

// A gun server in TLS (ALPN h2) that reads each stream's Trojan request and echoes the rest.
struct GunTrojanServer {
  std::shared_ptr<netio::TcpListener> ln;
  // The counter and the record are shared pointers because the detached coroutines keep using them
  // independently of this struct's copies.
  std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
  // One record serves all streams, so each new request overwrites the last one's fields.
  std::shared_ptr<SeenRequest> seen = std::make_shared<SeenRequest>();
};

netio::Task<GunTrojanServer> StartGunTrojanServer(std::string service) {
  auto ex = co_await boost::asio::this_coro::executor;
  GunTrojanServer s;
  s.ln = *netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
  auto seen = s.seen;
  // The handler runs once per gRPC stream, so every stream must begin with a full Trojan request
  // even when several share a connection. A stream whose request is incomplete gets no echo.
  auto handler = gun::NewServerHandler(service, [seen](netio::ConnPtr conn) -> netio::Task<void> {
    if (co_await ReadTrojanRequest(*conn, seen.get())) co_await zelk::testing::Echo(conn);
  });
  boost::asio::co_spawn(
      ex,
      [ln = s.ln, accepted = s.accepted, handler, seen]() -> netio::Task<void> {
        for (;;) {
          auto acc = co_await ln->Accept();
          if (!acc) co_return;
          // Counted before the TLS handshake, so the number is of TCP connections, whatever
          // becomes of them later.
          ++*accepted;
          boost::asio::co_spawn(
              acc->executor,
              [raw = acc->conn, handler, seen]() -> netio::Task<void> {
                auto conn = co_await tls::Server(raw, RequestServerConfig({"h2"}, seen.get()));
                if (conn) (void)co_await transport::http::ServeHTTP2(*conn, handler);
              },
              boost::asio::detached);
        }
      },
      boost::asio::detached);
  co_return s;
}

TEST(TrojanOutboundRequest, GrpcStreamsShareOneConnectionUnlessLimited) {
  struct Case {
    const char* limits;
    size_t connections;
  };
  // The limit text goes inside grpc-opts. Without it the two dials share one connection; with at
  // most one stream per connection the second dial finds the first one full and opens another,
  // which makes 2.
  const Case cases[] = {{"", 1}, {", max-streams: 1", 2}};
  for (const auto& c : cases) {
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto server = co_await StartGunTrojanServer("TrojanTun");
      auto t =
          TrojanFromYaml("{name: g, server: 127.0.0.1, port: " + std::to_string(server.ln->LocalAddr().port) +
                         ", password: pw, sni: example.test, network: grpc, grpc-opts: {grpc-service-name: TrojanTun" +
                         c.limits + "}}");
      CO_ASSERT_TRUE(t);
      auto meta = std::make_shared<api::Metadata>();
      meta->Host = "grpc-dest.example";
      meta->DstPort = 443;
      // The connections are kept open until the counts are checked. Closing the first early would
      // free its stream, and the limited case could then get by with one connection.
      std::vector<api::ConnPtr> conns;
      for (int i = 0; i < 2; ++i) {
        auto conn = co_await (*t)->DialContext(Context::Background(), meta);
        CO_ASSERT_TRUE(conn);
        std::string msg = "grpc " + std::to_string(i);
        CO_ASSERT_TRUE(co_await (*conn)->Write(std::as_bytes(std::span(msg))));
        std::string back(msg.size(), '\0');
        // Waiting for the echo before the next dial ensures that the server has finished reading
        // this stream's request, so the shared record is not written by two streams at once.
        CO_ASSERT_TRUE(co_await netio::ReadFull(**conn, std::as_writable_bytes(std::span(back))));
        EXPECT_EQ(back, msg);
        conns.push_back(*conn);
      }
      EXPECT_EQ(server.seen->destination, "grpc-dest.example:443");
      // Over gRPC the client offers h2 alone, unlike the plain case above, which also offers
      // http/1.1.
      EXPECT_EQ(server.seen->alpn, (std::vector<std::string>{"h2"}));
      // The client's list of transports and the server's count of accepted connections must agree,
      // so neither an unused extra connection nor a forgotten one goes unnoticed.
      EXPECT_EQ((*t)->layers().GunClient()->Transports().size(), c.connections) << c.limits;
      EXPECT_EQ(server.accepted->load(), int(c.connections)) << c.limits;
      for (auto& conn : conns) (void)conn->Close();
      (void)(*t)->Close();
      (void)server.ln->Close();
    });
  }
}

}  // namespace
}  // namespace zelk::outbound::trojantest
