// Our client against our server over loopback TCP: plain, early data in a header or in the
// path, the HTTP-upgrade mode; and the client's checks of a scripted server's response.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/net/conn.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/ws/client.h"
#include "kernel/transport/ws/testing_server.h"

namespace zelk::ws {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::ScriptConn;

// The text repeats the letters a to w. As the period is 23, bytes lost or shifted by anything but
// a multiple of 23 make a comparison fail.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 23);
  return s;
}

// A numeric ed leaves the path and replaces both configured values, the limit 7 and the header
// X-Early. With ed=x or no ed nothing changes. When ed is removed, the other parameters come back
// sorted by key: b=2&ed=10&a=1 becomes a=1&b=2.
TEST(WebsocketEarlyDataPath, EdQueryRule) {
  struct Case {
    std::string path, wantPath;
    int wantMax;
    std::string wantHeader;
  };
  for (const auto& c : std::vector<Case>{
           {"/ws?ed=2048", "/ws", 2048, "Sec-WebSocket-Protocol"},
           {"/ws?a=1&ed=2048", "/ws?a=1", 2048, "Sec-WebSocket-Protocol"},
           {"/ws?ed=x", "/ws?ed=x", 7, "X-Early"},
           {"/ws?b=2&ed=10&a=1", "/ws?a=1&b=2", 10, "Sec-WebSocket-Protocol"},
           {"/plain", "/plain", 7, "X-Early"},
       }) {
    WebsocketConfig cfg{.Path = c.path, .MaxEarlyData = 7, .EarlyDataHeaderName = "X-Early"};
    ApplyEarlyDataPath(cfg);
    EXPECT_EQ(cfg.Path, c.wantPath) << c.path;
    EXPECT_EQ(cfg.MaxEarlyData, c.wantMax) << c.path;
    EXPECT_EQ(cfg.EarlyDataHeaderName, c.wantHeader) << c.path;
  }
}

TEST(WebsocketServer, DecodesEarlyDataInEveryBase64Form) {
  // Padding may be right, missing or too much. AAEC is a full group of three bytes and needs none,
  // while AAE stands for two bytes and would normally end in one equals sign.
  for (std::string_view text : {"AAEC", "AAEC==", "AAE=", "AAE"}) {
    auto d = DecodeEd(text);
    ASSERT_TRUE(d) << text;
    // The lengths are given explicitly because the data starts with a zero byte, at which a plain
    // literal would end.
    std::string want = text.starts_with("AAEC") ? std::string("\0\1\2", 3) : std::string("\0\1", 2);
    EXPECT_EQ(AsString(*d), want) << text;
  }
  // The same two bytes, once in the standard alphabet with + and /, once in the URL alphabet with
  // - and _.
  EXPECT_EQ(AsString(*DecodeEd("+/8=")), "\xfb\xff");
  EXPECT_EQ(AsString(*DecodeEd("-_8")), "\xfb\xff");
  EXPECT_FALSE(DecodeXray0rtt({{"Sec-Websocket-Protocol", {"not base64!"}}}));
  EXPECT_FALSE(DecodeXray0rtt({}));
}

// One mode of the round trip. The config goes to the client alone; the server has to recognise the
// mode from the request.
struct RoundTrip {
  std::string name;
  WebsocketConfig config;
  size_t first;              // bytes of the client's first write
  bool firstInPath = false;  // the server takes early data from its header only
};

class WebsocketRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// The client's first write reaches the server whole, the server's answer the client; what
// the request carried is checked per case.
TEST_P(WebsocketRoundTrip, BothDirections) {
  const auto& param = GetParam();
  testing::RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto ex = co_await boost::asio::this_coro::executor;
    // 70000 bytes exceed 65535, so in the framed modes the answer, sent in one write, needs the
    // 8-byte length form.
    std::string first = Pattern(param.first), answer = Pattern(70000);
    std::optional<wstest::Accepted> server;
    bool serverDone = false;
    // The server has to run beside the client, whose handshake waits for its response. The
    // coroutine is detached and refers to this test's locals, which must therefore outlive it; the
    // socket b is captured by value.
    boost::asio::co_spawn(
        ex,
        [&, b]() -> netio::Task<void> {
          auto acc = co_await wstest::Accept(b);
          serverDone = true;
          if (!acc) {
            ADD_FAILURE() << acc.error().Message();
            co_return;
          }
          // Early data in the path shows up in the request target and not in the stream. Waiting
          // for it here would hang, since the client has nothing else to send.
          if (!param.firstInPath) {
            std::string got(first.size(), '\0');
            // In the EarlyHeader case this one read joins two sources: 2048 bytes decoded from the
            // header and the remaining 2952 from a frame.
            if (!co_await netio::ReadFull(*acc->conn, std::as_writable_bytes(std::span(got)))) ADD_FAILURE();
            EXPECT_EQ(got, first);
          }
          EXPECT_TRUE(co_await acc->conn->Write(AsBytes(answer)));
          server = std::move(*acc);
        },
        boost::asio::detached);
    // With early data this returns before anything is sent, and the handshake takes place inside
    // the Write below.
    auto conn = co_await StreamWebsocketConn(Context::Background(), a, param.config);
    CO_ASSERT_TRUE(conn);
    CO_ASSERT_TRUE(co_await (*conn)->Write(AsBytes(first)));
    std::string back(answer.size(), '\0');
    CO_ASSERT_TRUE(co_await netio::ReadFull(**conn, std::as_writable_bytes(std::span(back))));
    EXPECT_EQ(back, answer);
    CO_ASSERT_TRUE(serverDone && server);
    const auto& req = server->request;
    auto proto = HeaderGet(req.header, "Sec-WebSocket-Protocol");
    // The checks are chosen by the case's name, so a renamed case would silently fall into the
    // last branch.
    if (param.name == "EarlyHeader") {
      EXPECT_EQ(req.target, "/ws");
      // 2048 is 682 groups of three and 2 bytes over: 682 * 4 + 3 = 2731 characters.
      EXPECT_EQ(proto.size(), 2731u);  // 2048 bytes, base64url without padding
    } else if (param.name == "EarlyPath") {
      EXPECT_EQ(req.target, "/ws" + std::string("YWJj"));  // "abc", appended as it is
    } else {
      EXPECT_EQ(req.target, "/ws?a=1");
      EXPECT_TRUE(proto.empty());
    }
    EXPECT_EQ(req.host, "example.test");
    EXPECT_EQ(HeaderGet(req.header, "X-Custom"), "v");
    // The HTTP-upgrade mode sends no key, so the header must be missing exactly when the flag is
    // set.
    EXPECT_EQ(HeaderGet(req.header, "Sec-WebSocket-Key").empty(), param.config.V2rayHttpUpgrade);
    (void)(*conn)->Close();
    (void)server->conn->Close();
  });
}

// The settings the cases have in common. BothDirections looks for this host and the X-Custom
// header in the request the server received.
WebsocketConfig Base(std::string path) {
  return WebsocketConfig{
      .Host = "example.test", .Port = "443", .Path = std::move(path), .Headers = {{"X-Custom", {"v"}}}};
}

INSTANTIATE_TEST_SUITE_P(Modes, WebsocketRoundTrip,
                         ::testing::Values(RoundTrip{"Plain", Base("/ws?a=1"), 100000},
                                           RoundTrip{"EarlyHeader", Base("/ws?ed=2048"), 5000},
                                           RoundTrip{"EarlyPath",
                                                     [] {
                                                       auto c = Base("/ws");
                                                       // A limit without a header name puts the early data
                                                       // into the path. The first write is also 3 bytes
                                                       // long, so nothing is left over for a frame.
                                                       c.MaxEarlyData = 3;
                                                       return c;
                                                     }(),
                                                     3, true},
                                           RoundTrip{"Upgrade",
                                                     [] {
                                                       auto c = Base("/ws?a=1");
                                                       c.V2rayHttpUpgrade = true;
                                                       return c;
                                                     }(),
                                                     100000},
                                           RoundTrip{"UpgradeFastOpen",
                                                     [] {
                                                       auto c = Base("/ws?a=1");
                                                       // Fast open is set on top of the upgrade mode, and
                                                       // the request has to pass the same checks as in the
                                                       // Upgrade case.
                                                       c.V2rayHttpUpgrade = c.V2rayHttpUpgradeFastOpen = true;
                                                       return c;
                                                     }(),
                                                     1000}),
                         [](const auto& info) { return info.param.name; });

// The case of the Upgrade value decides. Without a key, "websocket" gives a raw stream and a
// response without an Accept header, while "WebSocket" gives the framed protocol with that header.
TEST(WebsocketServer, UpgradeModeOnlyForLowerCaseWebsocketWithoutKey) {
  for (std::string upgrade : {"websocket", "WebSocket"}) {
    testing::RunTask([&]() -> netio::Task<void> {
      auto [a, b] = co_await testing::TcpPair();
      std::string req = "GET /x HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: " + upgrade + "\r\n\r\n";
      CO_ASSERT_TRUE(co_await a->Write(AsBytes(req)));
      auto acc = co_await wstest::Accept(b);
      CO_ASSERT_TRUE(acc);
      // The response head is read through a buffer that may also take in bytes behind it, so the
      // later read must use bc and not a.
      auto bc = net::NewBufferedConn(a);
      auto resp = co_await ReadResponseHead(*bc);
      CO_ASSERT_TRUE(resp);
      EXPECT_EQ(resp->status, 101);
      bool raw = upgrade == "websocket";
      EXPECT_EQ(HeaderGet(resp->header, "Sec-Websocket-Accept").empty(), raw);
      // The server's bytes arrive as they are, or in a frame.
      CO_ASSERT_TRUE(co_await acc->conn->Write(AsBytes("hi")));
      // In the framed case the two letters follow 82 02: a final binary frame, unmasked, of length
      // 2.
      std::string want = raw ? "hi" : "\x82\x02hi";
      std::string got(want.size(), '\0');
      CO_ASSERT_TRUE(co_await netio::ReadFull(*bc, std::as_writable_bytes(std::span(got))));
      EXPECT_EQ(got, want);
    });
  }
}

// The client side sends the request and no frame after it, so the three bytes read can come from
// the header alone, with or without surplus padding.
TEST(WebsocketServer, EarlyDataHeaderIsReadFirst) {
  for (std::string proto : {"AAEC", "AAEC=="}) {
    testing::RunTask([&]() -> netio::Task<void> {
      auto [a, b] = co_await testing::TcpPair();
      std::string req =
          "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: " +
          proto + "\r\n\r\n";
      CO_ASSERT_TRUE(co_await a->Write(AsBytes(req)));
      auto acc = co_await wstest::Accept(b);
      CO_ASSERT_TRUE(acc);
      std::string got(3, '\0');
      CO_ASSERT_TRUE(co_await netio::ReadFull(*acc->conn, std::as_writable_bytes(std::span(got))));
      EXPECT_EQ(got, std::string("\0\1\2", 3));
    });
  }
}

// Writers of servers that cannot hand the connection over.
TEST(WebsocketServer, WriterFaultsAreReported) {
  // Offers neither flushing nor hijacking, so the upgrade ends with the error about an invalid
  // connection. The two writers below each add one ability and let it fail, which shows the prefix
  // put before each cause.
  struct PlainWriter : ResponseWriter {
    Header h;
    Header& Headers() override { return h; }
    void WriteHeader(int) override {}
  };
  struct FailingFlush : PlainWriter, ErrorFlusher {
    netio::Task<Result<void>> FlushError() override { co_return Fail(Error("stream reset")); }
  };
  struct FailingHijack : PlainWriter, Hijacker {
    netio::Task<Result<Hijacked>> Hijack() override { co_return Fail(Error("already answered")); }
  };
  RequestHead req{.method = "GET", .target = "/", .host = "h", .header = {{"Upgrade", {"websocket"}}}};
  testing::RunTask([&]() -> netio::Task<void> {
    PlainWriter plain;
    FailingFlush flush;
    FailingHijack hijack;
    auto a = co_await StreamUpgradedWebsocketConn(plain, req);
    auto b = co_await StreamUpgradedWebsocketConn(flush, req);
    auto c = co_await StreamUpgradedWebsocketConn(hijack, req);
    // All three must have failed before their errors are read.
    CO_ASSERT_FALSE(a || b || c);
    EXPECT_EQ(a.error().Message(), "invalid connection, maybe HTTP/2");
    EXPECT_EQ(b.error().Message(), "flush response: stream reset");
    EXPECT_EQ(c.error().Message(), "hijack failed: already answered");
    // The response headers are filled in before the writer is found unable to hand over its
    // connection, so they are there despite the failure.
    EXPECT_EQ(HeaderGet(plain.h, "Upgrade"), "websocket");
    EXPECT_EQ(HeaderGet(plain.h, "Connection"), "upgrade");
  });
}

// The client's view of scripted responses.
TEST(WebsocketClient, ChecksTheResponse) {
  struct Case {
    std::string response;
    log::LogLevel level;
    std::string error;  // "" accepted
  };
  std::string head101 = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n";
  // The first two cases send the same response: its Accept value is let through at Info level and
  // compared at Debug level. Mixed case in the Upgrade value is fine. A 101 whose Connection
  // header does not say upgrade is refused with the status message.
  std::vector<Case> cases = {
      {head101 + "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n", log::LogLevel::Info, ""},
      {head101 + "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n", log::LogLevel::Debug,
       "unexpected Sec-Websocket-Accept"},
      {head101 + "Sec-WebSocket-Accept: short\r\n\r\n", log::LogLevel::Debug,
       "unexpected Sec-Websocket-Accept length: 5"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", log::LogLevel::Info, "unexpected status: 200 OK"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive\r\nUpgrade: websocket\r\n\r\n", log::LogLevel::Info,
       "unexpected status: 101 Switching Protocols"},
      {"HTTP/1.1 101 Switch", log::LogLevel::Info, "unexpected EOF"},
  };
  // The log level is global to the process, so it is put back after the loop for the tests that
  // follow.
  auto before = log::Level();
  for (const auto& c : cases) {
    log::SetLevel(c.level);
    testing::RunTask([&]() -> netio::Task<void> {
      auto raw = std::make_shared<ScriptConn>(std::deque<std::string>{c.response});
      auto conn = co_await StreamWebsocketConn(Context::Background(), raw, Base("/"));
      if (c.error.empty()) {
        EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
      } else {
        CO_ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().Message(), c.error);
      }
      // This holds for the refused responses too, because the request goes out before the response
      // is judged. Port 443 from the config does not appear in the Host line.
      EXPECT_TRUE(raw->written.starts_with("GET / HTTP/1.1\r\nHost: example.test\r\nUser-Agent: ")) << raw->written;
    });
  }
  log::SetLevel(before);
}

// Configured headers cannot add lines to the request.
TEST(WebsocketClient, HeaderValuesStayOnTheirLine) {
  // Each field is treated in its own way. The target is percent-encoded, so space, CR and LF
  // become %20, %0D and %0A. In the host and the header values CR and LF each turn into a space,
  // hence the double gaps. A header whose name holds a line break is left out. User-Agent comes
  // before the other headers.
  RequestHead req{.method = "GET",
                  .target = "/a b\r\n",
                  .host = "h\r\nX: y",
                  .header = {{"X-A", {"1\r\nInjected: yes"}}, {"Bad\r\nName", {"v"}}, {"User-Agent", {"ua"}}}};
  EXPECT_EQ(WriteRequestHead(req),
            "GET /a%20b%0D%0A HTTP/1.1\r\nHost: h  X: y\r\nUser-Agent: ua\r\nX-A: 1  Injected: yes\r\n\r\n");
}

TEST(WebsocketClient, ContextEndsAStalledHandshake) {
  testing::RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    // The peer b stays open and never answers, so the 100 ms timeout is what ends the handshake.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    auto conn = co_await StreamWebsocketConn(ctx, a, Base("/"));
    CO_ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), "context deadline exceeded");
    (void)b->Close();
  });
}

TEST(WebsocketClient, EarlyDataConnWaitsForTheFirstWrite) {
  testing::RunTask([&]() -> netio::Task<void> {
    auto raw = std::make_shared<ScriptConn>();
    // Success here means no more than that the wrapper exists; the scripted stream has no response
    // to give.
    auto conn = co_await StreamWebsocketConn(Context::Background(), raw, Base("/ws?ed=16"));
    CO_ASSERT_TRUE(conn);
    EXPECT_TRUE(net::NeedHandshake(*conn));
    EXPECT_TRUE(raw->written.empty());  // nothing before the first write
    CO_ASSERT_TRUE((*conn)->Close());
    EXPECT_TRUE(raw->closed);
    std::vector<std::byte> buf(4);
    // Close cancelled the connection's context, so this read returns at once instead of waiting
    // for a handshake, and the write below does not start one.
    auto r = co_await (*conn)->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind(), ErrorKind::kClosedPipe);
    auto w = co_await (*conn)->Write(AsBytes("x"));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Kind(), ErrorKind::kClosedPipe);
  });
}

TEST(WebsocketClient, FailedEarlyHandshakeClosesTheUnderlay) {
  testing::RunTask([&]() -> netio::Task<void> {
    auto raw = std::make_shared<ScriptConn>(std::deque<std::string>{"HTTP/1.1 403 Forbidden\r\n\r\n"});
    auto conn = co_await StreamWebsocketConn(Context::Background(), raw, Base("/ws?ed=16"));
    // The 403 is not seen yet, since the handshake has not begun. It comes out of the first write,
    // with the dial prefix in front of the message.
    CO_ASSERT_TRUE(conn);
    auto w = co_await (*conn)->Write(AsBytes("hello"));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "failed to dial WebSocket: unexpected status: 403 Forbidden");
    EXPECT_TRUE(raw->closed);
    // The 5 bytes of "hello" fit the limit of 16, so the request carries them whole, in base64
    // with the one padding character dropped.
    EXPECT_NE(raw->written.find("Sec-Websocket-Protocol: aGVsbG8\r\n"), std::string::npos) << raw->written;
  });
}

}  // namespace
}  // namespace zelk::ws
