// The WebSocket plugin against our WebSocket server in TLS: the server name from the "Host"
// header, the request line and headers, and the smux stream inside.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/gost/test_support.h"
#include "kernel/transport/gost/websocket.h"
#include "kernel/transport/ws/testing_server.h"

namespace zelk::gost {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;

// Runs the client against a TLS WebSocket server twice, without and with the multiplexer, and
// checks both what the server saw and that the reply comes back as plain payload.
TEST(GostWebsocket, TlsWebsocketMux) {
  tls::testing::TestPki pki;
  auto serverCfg = std::make_shared<tls::ServerConfig>();
  serverCfg->certificate = pki.Certificate(pki.Leaf("P-256"));
  serverCfg->alpn = {"http/1.1"};
  for (bool useMux : {false, true}) {
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto [a, b] = co_await zelk::testing::TcpPair();
      auto ex = co_await boost::asio::this_coro::executor;
      std::string sni, alpn, first;
      ws::RequestHead req;
      // The server task fills the outer locals by reference before it sends its reply, so once the
      // client has read that reply the checks below see them complete.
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
            // With smux the first bytes are an 8-byte open frame, an 8-byte data header and the 5
            // bytes of hello, 21 in all; without it just the 5.
            std::string got(useMux ? 8 + 8 + 5 : 5, '\0');
            if (!co_await netio::ReadFull(*acc->conn, std::as_writable_bytes(std::span(got)))) co_return ADD_FAILURE();
            first = got;
            // The explicit length 8 keeps the zero bytes, at which a plain C string would end. The
            // frame is version 1, command 2 (data), length 4 in little-endian and stream 3, the id
            // the client opened.
            std::string reply = useMux ? std::string("\x01\x02\x04\x00\x03\x00\x00\x00", 8) + "back" : "back";
            (void)co_await acc->conn->Write(AsBytes(reply));
            co_await zelk::testing::Echo(acc->conn);
          },
          boost::asio::detached);
      // Host and the host header differ, so seeing example.test as the server name shows that the
      // header wins, even with its key in lower case.
      Option opt{.Host = "127.0.0.1",
                 .Path = "/ws",
                 .Headers = {{"host", "example.test"}, {"x-extra", "1"}},
                 .TLS = true,
                 .SkipCertVerify = true,
                 .Mux = useMux};
      auto conn = co_await NewGostWebsocket(Context::Background(), a, opt);
      CO_ASSERT_TRUE(conn);
      CO_ASSERT_TRUE(co_await (*conn)->Write(AsBytes("hello")));
      std::vector<std::byte> buf(16);
      auto n = co_await (*conn)->Read(buf);
      CO_ASSERT_TRUE(n);
      EXPECT_EQ(AsString(std::span(buf).first(*n)), "back");
      EXPECT_EQ(sni, "example.test");
      EXPECT_EQ(alpn, "http/1.1");
      EXPECT_EQ(req.target, "/ws");
      EXPECT_EQ(req.host, "example.test");
      EXPECT_EQ(ws::HeaderGet(req.header, "X-Extra"), "1");
      EXPECT_EQ(gosttest::HexOf(first), useMux ? "0100000003000000"
                                                 "0102050003000000" +
                                                     gosttest::HexOf("hello")
                                               : gosttest::HexOf("hello"));
      EXPECT_TRUE((*conn)->Close());
    });
  }
}

// A refused upgrade must come back as an error with a message even with Mux set, and a is then
// still the test's to close.
TEST(GostWebsocket, HandshakeErrorIsReturned) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    auto ex = co_await boost::asio::this_coro::executor;
    // Waits for the client's request before refusing it; TLS is off here, so the reply is plain
    // HTTP.
    boost::asio::co_spawn(
        ex,
        [b]() -> netio::Task<void> {
          std::vector<std::byte> buf(4096);
          (void)co_await b->Read(buf);
          (void)co_await b->Write(AsBytes("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
          (void)b->Close();
        },
        boost::asio::detached);
    auto conn =
        co_await NewGostWebsocket(Context::Background(), a, Option{.Host = "example.test", .Path = "/", .Mux = true});
    CO_ASSERT_FALSE(conn);
    EXPECT_FALSE(conn.error().Message().empty());
    (void)a->Close();
  });
}

}  // namespace
}  // namespace zelk::gost
