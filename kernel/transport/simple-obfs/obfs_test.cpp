/*
 * Checks both camouflages at two levels. The first tests run a client or server over in-memory
 * connections, comparing recorded writes byte by byte or feeding scripted input and looking at
 * what each read returns. The ObfsPeer tests then run real sockets on loopback against the
 * obfs-server and obfs-local programs, with an echo at the far end, and are skipped where the
 * program is not installed. Coroutine bodies are driven by RunTask.
 */
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/simple-obfs/http.h"
#include "kernel/transport/simple-obfs/tls.h"

namespace zelk::obfs {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::ScriptConn;
using net::testconn::WritesConn;

// The cast to uint8_t comes first because a plain char of 0x80 or more may be negative and would
// spread its sign over the upper bits.
size_t Be16(const std::string& s, size_t at) { return size_t(uint8_t(s[at])) << 8 | uint8_t(s[at + 1]); }

TEST(TLSObfs, HelloLayoutAndRecords) {
  auto inner = std::make_shared<WritesConn>();
  auto c = NewTLSObfs(inner, "example.com");  // 11 bytes
  std::string first(100, 'p'), big(40000, 'q');
  testing::RunTask([&]() -> netio::Task<void> {
    CO_ASSERT_TRUE(co_await c->Write(AsBytes(first)));
    auto n = co_await c->Write(AsBytes(big));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 40000u);
  });
  // One hello for the first write, then three records for the 40000 bytes of the second.
  ASSERT_EQ(inner->writes.size(), 4u);
  auto& hello = inner->writes[0];
  // 217 fixed bytes + 100 of payload + 11 of host name. The record length leaves out the 5 bytes
  // of the record head (323), the handshake length 4 more (319).
  EXPECT_EQ(hello.size(), 328u);
  EXPECT_EQ(Be16(hello, 3), 323u);
  EXPECT_EQ(Be16(hello, 7), 319u);
  // The payload sits in the session ticket, which starts at 142 whatever its size. The name
  // follows 9 bytes behind its end, hence 151 + 100.
  EXPECT_EQ(hello.substr(142, 100), first);
  EXPECT_EQ(hello.substr(151 + 100, 11), "example.com");
  // The first 4 of the hello's random bytes hold the time in seconds, high byte first. Five
  // seconds of slack cover the time between building and checking, and small differences between
  // the two clocks.
  int64_t stamp = int64_t(Be16(hello, 11) << 16 | Be16(hello, 13));
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::abs(int64_t(uint32_t(now)) - stamp), 5);
  std::vector<size_t> records;
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(inner->writes[i].substr(0, 3), "\x17\x03\x03");
    records.push_back(Be16(inner->writes[i], 3));
  }
  // 16384 + 16384 + 7232 = 40000: full pieces first, the rest last.
  EXPECT_EQ(records, (std::vector<size_t>{16384, 16384, 7232}));
}

TEST(TLSObfs, SmallReadsOfARecord) {
  // The server hello carries "hi" itself, so the first read has to skip the fixed bytes and still
  // return data.
  std::string server_hello = AsString(MakeServerHello(AsBytes("hi")));
  // The explicit length 5 is needed because the literal contains a zero byte, at which a plain C
  // string would end. 0x19 is 25, the size of the record.
  std::string record = std::string("\x17\x03\x03\x00\x19", 5) + std::string(25, 'r');
  std::string next = std::string("\x17\x03\x03\x00\x02", 5) + "ok";
  auto c = NewTLSObfs(std::make_shared<ScriptConn>(std::deque<std::string>{server_hello + record + next}), "h");
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(10);
    std::vector<std::string> got;
    for (int i = 0; i < 5; ++i) {
      auto n = co_await c->Read(b);
      CO_ASSERT_TRUE(n);
      got.push_back(AsString(std::span(b).first(*n)));
    }
    // A read stops at the end of a record even with room left: the 25 bytes come as 10, 10 and 5,
    // and "ok" is not joined to the last of them.
    EXPECT_EQ(got, (std::vector<std::string>{"hi", "rrrrrrrrrr", "rrrrrrrrrr", "rrrrr", "ok"}));
  });
}

TEST(TLSObfs, ServerReadsWhatTheClientWrites) {
  auto inner = std::make_shared<WritesConn>();
  // A name of 300 bytes needs both bytes of its length field (0x012C), so the server must use the
  // full length to find the end of the hello.
  auto c = NewTLSObfs(inner, std::string(300, 'n'));
  testing::RunTask([&]() -> netio::Task<void> {
    CO_ASSERT_TRUE(co_await c->Write(AsBytes("ticket")));
    CO_ASSERT_TRUE(co_await c->Write(AsBytes("second")));
  });
  auto s = NewTLSObfsServer(std::make_shared<ScriptConn>(std::deque<std::string>{inner->written}));
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(100);
    auto n = co_await s->Read(b);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(AsString(std::span(b).first(*n)), "ticket");
    // Before this read returns, the server has to drop the name and the extensions left behind the
    // ticket; one byte too many or too few would garble the next record's length.
    n = co_await s->Read(b);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(AsString(std::span(b).first(*n)), "second");
  });
}

TEST(HTTPObfs, RequestHeads) {
  for (auto [port, host_line] : std::vector<std::pair<std::string, std::string>>{{"8388", "Host: example.com:8388\r\n"},
                                                                                 {"80", "Host: example.com\r\n"}}) {
    auto inner = std::make_shared<WritesConn>();
    auto c = NewHTTPObfs(inner, "example.com", port);
    // An empty first write still sends the head, which then announces no body.
    testing::RunTask([&]() -> netio::Task<void> { CO_ASSERT_TRUE(co_await c->Write({})); });
    ASSERT_EQ(inner->writes.size(), 1u);
    auto& req = inner->writes[0];
    EXPECT_TRUE(req.starts_with("GET / HTTP/1.1\r\n" + host_line + "User-Agent: curl/7.")) << req;
    EXPECT_EQ(req.find("Content-Length"), std::string::npos);
    auto key = req.find("Sec-Websocket-Key: ");
    ASSERT_NE(key, std::string::npos);
    // 19 characters of header name and separator, then 22 of key: 16 bytes in Base64 end in "=="
    // after 22 characters.
    EXPECT_EQ(req.substr(key + 19 + 22, 4), "==\r\n");
    EXPECT_TRUE(req.ends_with("Upgrade: websocket\r\n\r\n"));
  }
  EXPECT_FALSE(RequestHead("bad host", "80", 0));
}

// In the accepted case the 5 announced bytes and the "rest" behind them come out of one read. The
// refused ones have the wrong method, or "Upgrade" only in a second Connection line, where the
// first one counts.
TEST(HTTPObfs, ServerAcceptsOnlyUpgradeGets) {
  struct Case {
    std::string wire, want;
    bool ok;
  };
  for (auto& tc :
       std::vector<Case>{{"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: Upgrade\r\n\r\nhellorest",
                          "hellorest", true},
                         {"POST / HTTP/1.1\r\nConnection: Upgrade\r\n\r\n", "EOF", false},
                         {"GET / HTTP/1.1\r\nConnection: keep-alive\r\nConnection: Upgrade\r\n\r\n", "EOF", false}}) {
    auto s = NewHTTPObfsServer(std::make_shared<ScriptConn>(std::deque<std::string>{tc.wire}));
    testing::RunTask([&]() -> netio::Task<void> {
      std::vector<std::byte> b(100);
      auto n = co_await s->Read(b);
      if (tc.ok) {
        CO_ASSERT_TRUE(n);
        EXPECT_EQ(AsString(std::span(b).first(*n)), tc.want);
      } else {
        CO_ASSERT_FALSE(n);
        EXPECT_EQ(n.error().Message(), tc.want);
      }
    });
  }
}

TEST(HTTPObfs, ClientFirstReadSkipsTheHead) {
  auto c = NewHTTPObfs(std::make_shared<ScriptConn>(
                           std::deque<std::string>{"HTTP/1.1 101 Switching Protocols\r\nX: y\r\n\r\nabcde", "later"}),
                       "h", "80");
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(3);
    std::string got;
    // With room for 3 bytes the reads give "abc", "de", "lat" and "er": the buffered payload is
    // used up before the connection is read again.
    for (int i = 0; i < 4; ++i) {
      auto n = co_await c->Read(b);
      CO_ASSERT_TRUE(n);
      got += AsString(std::span(b).first(*n));
    }
    EXPECT_EQ(got, "abcdelater");
  });
}

// Against simple-obfs: our clients through obfs-server to an echo, and obfs-local through
// our servers, each in both modes.
class ObfsPeer : public ::testing::TestWithParam<const char*> {};

// Echoes every connection the listener takes (the peers' start-up probes included), each
// wrapped as given, until the listener closes.
netio::Task<void> Serve(std::shared_ptr<netio::TcpListener> ln, std::function<netio::ConnPtr(netio::ConnPtr)> wrap) {
  for (;;) {
    auto accepted = co_await ln->Accept();
    if (!accepted) break;
    // Each echo runs detached, so a start-up probe or a slow connection does not hold up the next
    // accept.
    boost::asio::co_spawn(accepted->executor, testing::Echo(wrap(accepted->conn)), boost::asio::detached);
  }
}

// Port 0 lets the system choose a free port, which the tests then take from LocalAddr.
netio::Addr Loopback(int port) { return *netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(port)); }

TEST_P(ObfsPeer, OurClientThroughObfsServer) {
  if (!testing::HaveProgram("/usr/bin/obfs-server")) GTEST_SKIP() << "obfs-server (simple-obfs) is not installed";
  std::string mode = GetParam();
  testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The echo listens before the peer starts, because its address goes on the peer's command
    // line.
    auto echo_ln = netio::ListenTCP(ex, Loopback(0));
    CO_ASSERT_TRUE(echo_ln);
    int port = testing::FreeLoopbackPort();
    testing::PeerProcess server({"/usr/bin/obfs-server", "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs", mode,
                                 "-r", (*echo_ln)->LocalAddr().String()});
    CO_ASSERT_TRUE(testing::WaitTcpListening(port));
    auto raw = co_await netio::DialTCP(Loopback(port));
    CO_ASSERT_TRUE(raw);
    netio::ConnPtr c = mode == "tls" ? netio::ConnPtr(NewTLSObfs(*raw, "example.com"))
                                     : netio::ConnPtr(NewHTTPObfs(*raw, "example.com", std::to_string(port)));
    // 20000 bytes exceed one TLS piece, so in that mode the second write leaves as two records,
    // 16384 and 3616.
    std::string first = "first bytes", second(20000, 's');
    // The peer has already removed the camouflage, so the echo takes the connections unwrapped.
    boost::asio::co_spawn(ex, Serve(*echo_ln, [](netio::ConnPtr c) { return c; }), boost::asio::detached);
    CO_ASSERT_TRUE(co_await c->Write(AsBytes(first)));
    CO_ASSERT_TRUE(co_await c->Write(AsBytes(second)));
    std::string back(first.size() + second.size(), '\0');
    // The echo may come back in pieces of other sizes than those written, so the whole length is
    // collected before comparing.
    CO_ASSERT_TRUE(co_await netio::ReadFull(*c, std::as_writable_bytes(std::span(back))));
    EXPECT_EQ(back, first + second);
    (void)c->Close();
    (void)(*echo_ln)->Close();
  });
}

TEST_P(ObfsPeer, ObfsLocalThroughOurServer) {
  if (!testing::HaveProgram("/usr/bin/obfs-local")) GTEST_SKIP() << "obfs-local (simple-obfs) is not installed";
  std::string mode = GetParam();
  testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ln = netio::ListenTCP(ex, Loopback(0));
    CO_ASSERT_TRUE(ln);
    int local = testing::FreeLoopbackPort();
    testing::PeerProcess client({"/usr/bin/obfs-local", "-s", "127.0.0.1", "-p",
                                 std::to_string((*ln)->LocalAddr().port), "-l", std::to_string(local), "--obfs", mode,
                                 "--obfs-host", "example.com"});
    CO_ASSERT_TRUE(testing::WaitTcpListening(local));
    auto plain = co_await netio::DialTCP(Loopback(local));
    CO_ASSERT_TRUE(plain);
    std::string msg(5000, 'm');
    bool tls = mode == "tls";
    // The wrapper goes on the accepted side here: the echo reads through our server and answers
    // through it, which covers both directions.
    boost::asio::co_spawn(ex,
                          Serve(*ln,
                                [tls](netio::ConnPtr raw) {
                                  // The mode is captured by value, so the callback held by Serve
                                  // does not refer to this coroutine's local.
                                  return tls ? netio::ConnPtr(NewTLSObfsServer(raw))
                                             : netio::ConnPtr(NewHTTPObfsServer(raw));
                                }),
                          boost::asio::detached);
    // Plain bytes go in: obfs-local adds the camouflage on its way to our listener and removes it
    // from the answer.
    CO_ASSERT_TRUE(co_await (*plain)->Write(AsBytes(msg)));
    std::string back(msg.size(), '\0');
    CO_ASSERT_TRUE(co_await netio::ReadFull(**plain, std::as_writable_bytes(std::span(back))));
    EXPECT_EQ(back, msg);
    (void)(*plain)->Close();
    (void)(*ln)->Close();
  });
}

// The names serve both as the peers' --obfs argument and as the switch between our two
// implementations.
INSTANTIATE_TEST_SUITE_P(Modes, ObfsPeer, ::testing::Values("http", "tls"));

}  // namespace
}  // namespace zelk::obfs
