// The VLESS outbound with network "xhttp" against this kernel's VLESS server behind our XHTTP
// server: each mode, in clear and under TLS, over HTTP/2 and HTTP/1.1, with reuse settings and
// with a separate download side.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/vless/test_support.h"
#include "kernel/common/net/relay.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/vless/server.h"
#include "kernel/transport/xhttp/test_support.h"

namespace zelk::outbound::vless {
namespace {

using namespace testsupport;

// Runs once for each stream the XHTTP handler accepts. It reads the VLESS request from the stream,
// dials the destination named there over TCP, and relays between the two until the relay returns.
// Whichever step fails, the stream is closed, so the client's read ends instead of waiting for a
// reply.
netio::Task<void> ServeVlessStream(netio::ConnPtr conn) {
  auto req = co_await zelk::vless::ReadRequest(
      conn, [](const utils::UUID& id) { return id == *utils::UUID::FromString(kUserID); });
  if (!req) {
    (void)conn->Close();
    co_return;
  }
  // The destination goes through its text form and back, so the request must carry a literal
  // address and port. The test below dials the echo listener's own loopback address, which meets
  // that.
  auto up = co_await netio::DialTCP(*netio::ParseAddrPort("tcp", socks5::String(zelk::vless::ToSocksAddr(req->Dst))));
  auto down = zelk::vless::NewServerConn(conn, *req);
  if (!up || !down) {
    (void)conn->Close();
    co_return;
  }
  co_await net::Relay(*down, *up);
}

struct XHTTPEntry {
  std::string name;
  std::string entry;  // without the port
  // Chooses the server's side only, so it has to agree with whether the entry above says tls:
  // true.
  bool tls;
};

TEST(VlessXHTTP, ReachesOurServerInEveryMode) {
  const std::vector<XHTTPEntry> cases = {
      {"stream-one h2", "network: xhttp, xhttp-opts: {path: /v, mode: stream-one}", false},
      {"stream-up h2 tls",
       "network: xhttp, tls: true, skip-cert-verify: true, servername: example.test,"
       " xhttp-opts: {path: /v, mode: stream-up}",
       true},
      {"packet-up http/1.1", "network: xhttp, alpn: [http/1.1], xhttp-opts: {path: /v}", false},
      {"packet-up h2 tls reuse",
       "network: xhttp, tls: true, skip-cert-verify: true, servername: example.test,"
       " xhttp-opts: {path: /v, mode: packet-up, reuse-settings: {max-concurrency: 4}}",
       true},
      {"stream-up with download side",
       "server: 127.0.0.1, network: xhttp, xhttp-opts: {path: /v, mode: stream-up,"
       " download-settings: {path: /v, server: 127.0.0.1}}",
       false},
  };
  tls::testing::TestPki pki;
  // One TLS setup serves all TLS cases; the clear ones pass nullptr to StartServer instead.
  auto serverTLS = xhttp::testing::ServerTLS(pki);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto echo = netio::ListenTCP(ex, LoopbackAt(0));
      CO_ASSERT_TRUE(echo);
      boost::asio::co_spawn(ex, EchoAll(*echo), boost::asio::detached);
      xhttp::Config server;
      server.Path = "/v";
      auto handler = xhttp::ServerHandler::New(server, ServeVlessStream, nullptr);
      CO_ASSERT_TRUE(handler);
      auto srv = co_await xhttp::testing::StartServer(*handler, c.tls ? serverTLS : nullptr);
      std::string entry = c.entry + ", port: " + std::to_string(srv.Addr().port);
      // The download side dials the same server.
      if (auto at = entry.find("server: 127.0.0.1}"); at != std::string::npos)
        entry.insert(at + 17, ", port: " + std::to_string(srv.Addr().port));
      auto adapter = BuildVlessEntry(entry);
      // Prints the build error, which the assertion after it would not show; that assertion then
      // ends the coroutine before the adapter is dereferenced.
      EXPECT_TRUE(adapter) << (adapter ? "" : adapter.error().Message());
      CO_ASSERT_TRUE(adapter);
      CO_ASSERT_TRUE((*adapter)->XHTTPClient());
      // The second round dials through an adapter that has already carried and closed a
      // connection.
      for (int round = 0; round < 2; ++round) {
        auto conn = co_await (*adapter)->DialContext(Context(), Destination((*echo)->LocalAddr()));
        CO_ASSERT_TRUE(conn);
        EXPECT_TRUE(co_await EchoesIntact(**conn, 200000));
        (void)(*conn)->Close();
      }
      EXPECT_TRUE((*adapter)->Close());
      srv.Close();
      (void)(*echo)->Close();
    });
  }
}

// The entry builds although it asks for h3 without tls; the refusal comes from the dial. The
// message names the outbound's own server on port 443, not the requested destination on port 9.
TEST(VlessXHTTP, HTTP3IsRefusedPerDial) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto adapter = BuildVlessEntry("network: xhttp, alpn: [h3], xhttp-opts: {mode: stream-one}");
    CO_ASSERT_TRUE(adapter);
    auto conn = co_await (*adapter)->DialContext(Context(), Destination(LoopbackAt(9)));
    CO_ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), "127.0.0.1:443 connect error: xhttp HTTP/3 requires TLS");
  });
}

}  // namespace
}  // namespace zelk::outbound::vless
