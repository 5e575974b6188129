/*
 * Tests multiplexed sessions end to end over loopback TCP: a dialer opens streams through a test
 * server to an echo origin, and counts of base dials, server sessions and streams show when a
 * session is shared, replaced or ended. Rig holds the origin, the server and a base dialer that
 * does the TCP dial and the client handshake. Its Start has to run before EchoAddr or a dial,
 * since both need ports bound there. One test gives the server a thread of its own, and the last
 * one speaks to the server side in raw frame bytes.
 */
#include "kernel/transport/sudoku/multiplex.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/own_server_thread.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/sudoku/test_server.h"

namespace zelk::sudoku {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using net::testconn::AsBytes;
using net::testconn::AsString;
using zelk::testing::RunTask;

// The table is seeded from the same key that goes into the configuration, and the tests pass the
// same string to the server's configuration so that the two ends agree. ServerAddress is not what
// gets dialled here: the tests connect to the port that server.Start returned.
ProtocolConfig ClientConfig(const std::string& key) {
  ProtocolConfig c = DefaultConfig();
  c.Key = key;
  c.ServerAddress = "127.0.0.1:1";
  c.Table = NewClientTablesWithCustomPatterns(ClientAEADSeed(key), "prefer_entropy", "", {})->front();
  return c;
}

// An echo origin and our server; a base dialer that counts its dials.
struct Rig {
  std::shared_ptr<netio::TcpListener> echo;
  testing::TestServer server;
  int port = 0;
  int dials = 0;
  // Closing it cuts the transport from under the session without going through the dialer, which
  // is how the tests make a session die.
  netio::ConnPtr carrier;  // of the last session
  ProtocolConfig client = ClientConfig("mux key");

  // Each accepted connection is echoed by its own detached coroutine, so several streams can be
  // served at once. The listener is taken by shared pointer and so lives as long as the loop,
  // which ends at the first accept error, for instance once the listener is closed.
  static netio::Task<void> EchoLoop(std::shared_ptr<netio::TcpListener> l) {
    for (;;) {
      auto a = co_await l->Accept();
      if (!a) co_return;
      boost::asio::co_spawn(a->executor, zelk::testing::Echo(a->conn), boost::asio::detached);
    }
  }
  netio::Task<void> Start() {
    auto ex = co_await boost::asio::this_coro::executor;
    // Port 0 lets the system pick a free port; EchoAddr reads the real one back from the listener.
    echo = *netio::ListenTCP(ex, netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), 0));
    boost::asio::co_spawn(ex, EchoLoop(echo), boost::asio::detached);
    // Has to be the key that the client member is built with, and is set before the server starts.
    server.cfg = testing::ServerConfig("mux key");
    port = server.Start(ex);
  }
  std::string EchoAddr() const { return "127.0.0.1:" + std::to_string(echo->LocalAddr().port); }
  // The returned function captures this, so the Rig must outlive any dialer made from it; the
  // tests declare the dialer after the Rig for that reason to hold.
  MultiplexBaseDialer Base() {
    return [this](Context) -> netio::Task<Result<netio::ConnPtr>> {
      // Counted before the TCP dial, so a failed attempt counts as well.
      ++dials;
      auto c = co_await netio::DialTCP(
          netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), uint16_t(port)));
      if (!c) co_return Fail(c.error());
      auto hs = co_await ClientHandshake(*c, &client);
      if (!hs) co_return Fail(hs.error());
      carrier = *hs;
      co_return netio::ConnPtr(*hs);
    };
  }
  void Stop() {
    server.Close();
    (void)echo->Close();
  }
};

// Sends the text, reads back exactly as many bytes and closes the stream. A failure is returned as
// text too, so one comparison with the sent text both checks the echo and shows what went wrong.
netio::Task<std::string> Exchange(netio::ConnPtr c, std::string text) {
  if (!co_await c->Write(AsBytes(text))) co_return "write failed";
  std::string got(text.size(), '\0');
  auto r = co_await netio::ReadFull(*c, std::as_writable_bytes(std::span(got.data(), got.size())));
  (void)c->Close();
  co_return r ? got : r.error().Message();
}

TEST(SudokuMultiplex, DialerSharesOneSessionAndReplacesADeadOne) {
  RunTask([&]() -> netio::Task<void> {
    Rig rig;
    co_await rig.Start();
    auto d = *NewMultiplexDialer(rig.Base());
    // Two dials at once share the one creation.
    auto [a, b] =
        co_await (d->Dial(Context::Background(), rig.EchoAddr()) && d->Dial(Context::Background(), rig.EchoAddr()));
    CO_ASSERT_TRUE(a && b);
    // Neither dial found a session to use, yet only one base dial was made for the two of them.
    EXPECT_EQ(rig.dials, 1);
    // The long stream runs beside the short one, so mixing up their bytes on the shared connection
    // would spoil one of the two results.
    auto [x, y] = co_await (Exchange(*a, "first stream") && Exchange(*b, std::string(200000, 's')));
    EXPECT_EQ(x, "first stream");
    EXPECT_EQ(y, std::string(200000, 's'));
    EXPECT_EQ(rig.server.sessions, 1);
    EXPECT_EQ(rig.server.muxStreams, 2);
    // A blank target fails on the live session without a new one.
    auto blank = co_await d->Dial(Context::Background(), "  ");
    CO_ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().Message(), "target address cannot be empty");
    EXPECT_EQ(rig.dials, 1);
    // Closing is final: the next dial gets the closed-network error instead of a new session.
    CO_ASSERT_TRUE(d->Close());
    auto closed = co_await d->Dial(Context::Background(), rig.EchoAddr());
    CO_ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().Message(), ErrNetClosing().Message());
    rig.Stop();
  });
}

TEST(SudokuMultiplex, DeadSessionIsReplacedOnTheNextDial) {
  RunTask([&]() -> netio::Task<void> {
    Rig rig;
    co_await rig.Start();
    auto d = *NewMultiplexDialer(rig.Base());
    auto s1 = co_await d->Dial(Context::Background(), rig.EchoAddr());
    CO_ASSERT_TRUE(s1);
    CO_ASSERT_TRUE(co_await (*s1)->Write(AsBytes("one")));
    // The carrier dies: the stream on it fails, and with it the session.
    (void)rig.carrier->Close();
    std::array<std::byte, 8> buf{};
    // The echo of "one" may still arrive before the failure, so this reads until an error. Only
    // then is the session known to be dead, and the next dial must not use it.
    for (;;) {
      auto r = co_await (*s1)->Read(buf);
      if (!r) break;
    }
    auto s2 = co_await d->Dial(Context::Background(), rig.EchoAddr());
    CO_ASSERT_TRUE(s2);
    // One dial for the first session and one for its replacement.
    EXPECT_EQ(rig.dials, 2);
    EXPECT_EQ(co_await Exchange(*s2, "two"), "two");
    (void)d->Close();
    rig.Stop();
  });
}

// After the first stream the dialer keeps a session ready by itself, and stops once closed.
TEST(SudokuMultiplex, MaintainerReplacesADeadSessionUnasked) {
  RunTask([&]() -> netio::Task<void> {
    Rig rig;
    co_await rig.Start();
    auto d = *NewMultiplexDialer(rig.Base());
    auto s1 = co_await d->Dial(Context::Background(), rig.EchoAddr());
    CO_ASSERT_TRUE(s1);
    EXPECT_EQ(co_await Exchange(*s1, "one"), "one");
    (void)rig.carrier->Close();
    // Gives the dialer time to notice the dead carrier and build a new session with no Dial call
    // from the test; the count must go from 1 to 2 in this pause.
    co_await net::testconn::Sleep(std::chrono::milliseconds(900));
    EXPECT_EQ(rig.dials, 2);
    EXPECT_EQ(rig.server.sessions, 2);
    // The ready session carries the next stream without a dial.
    auto s2 = co_await d->Dial(Context::Background(), rig.EchoAddr());
    CO_ASSERT_TRUE(s2);
    EXPECT_EQ(co_await Exchange(*s2, "two"), "two");
    EXPECT_EQ(rig.dials, 2);
    CO_ASSERT_TRUE(d->Close());
    // Long enough for a replacement to show up if the dialer were still keeping a session ready;
    // the count has to stay at 2.
    co_await net::testconn::Sleep(std::chrono::milliseconds(600));
    EXPECT_EQ(rig.dials, 2);
    rig.Stop();
  });
}

// Closing the server ends a multiplexed session that the client still holds open, and every
// task serving it: left waiting, its keep-alive would be woken after the server's loop is gone.
TEST(SudokuMultiplex, ClosingTheServerEndsTheSessionsItServes) {
  testing::TestServer server;
  // Declared after the server and so destroyed before it.
  zelk::testing::OwnServerThread t;
  server.cfg = testing::ServerConfig("mux key");
  std::shared_ptr<netio::TcpListener> echo;
  // The listener, the echo loop and the server all get the executor of t.io, apart from the
  // client, which RunTask drives.
  const int port = t.On([&] {
    echo = *netio::ListenTCP(t.io.get_executor(),
                             netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), 0));
    boost::asio::co_spawn(t.io, Rig::EchoLoop(echo), boost::asio::detached);
    return server.Start(t.io.get_executor());
  });
  const std::string echoAddr = "127.0.0.1:" + std::to_string(echo->LocalAddr().port);
  const std::string out = RunTask([&]() -> netio::Task<std::string> {
    ProtocolConfig client = ClientConfig("mux key");
    auto c =
        co_await netio::DialTCP(netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), uint16_t(port)));
    if (!c) co_return "dial: " + c.error().Message();
    auto hs = co_await ClientHandshake(*c, &client);
    if (!hs) co_return "handshake: " + hs.error().Message();
    auto mc = co_await StartMultiplexClient(Context::Background(), *hs);
    if (!mc) co_return "start: " + mc.error().Message();
    auto s = co_await (*mc)->Dial(Context::Background(), echoAddr);
    if (!s) co_return "stream: " + s.error().Message();
    if (!co_await (*s)->Write(AsBytes("held open"))) co_return "write failed";
    // Nine bytes, the length of "held open". Getting the echo back proves that the stream is up in
    // both directions before the server is closed.
    std::string got(9, '\0');
    if (!co_await netio::ReadFull(**s, std::as_writable_bytes(std::span(got.data(), got.size())))) co_return "no echo";
    // Closed through t.On because the server's tasks belong to that thread's loop, not to the one
    // running this coroutine.
    t.On([&] {
      server.Close();
      return true;
    });
    if (!server.WaitIdle()) co_return "tasks left: " + std::to_string(server.Live());
    // The client's stream and session see the end.
    std::array<std::byte, 8> buf{};
    // A read that succeeds would mean that the stream outlived the server.
    if (co_await (*s)->Read(buf)) co_return "stream still open";
    (*mc)->Close();
    co_return got;
  });
  t.On([&] { return echo->Close().has_value(); });
  // Each failing step above returns a text of its own, so a mismatch names the step.
  EXPECT_EQ(out, "held open");
  EXPECT_EQ(server.muxStreams, 1);
}

TEST(SudokuMultiplex, BadTargetClosesThatStream) {
  RunTask([&]() -> netio::Task<void> {
    // The test plays the client by hand on one end, while the multiplex server owns the other.
    auto [a, b] = co_await zelk::testing::TcpPair();
    auto server = co_await AcceptMultiplexServer(b);
    CO_ASSERT_TRUE(server);
    // The length 9 is given because the text holds zero bytes, at the first of which a plain C
    // string would end. The byte after these nine, 0x09, is the address type that the error names.
    std::string frame = std::string("\x01\x00\x00\x00\x01\x00\x00\x00\x01", 9) + "\x09";
    CO_ASSERT_TRUE(co_await a->Write(AsBytes(frame)));
    auto r = co_await (*server)->AcceptTCP();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unknown address type: 9");
    std::array<std::byte, 9> close{};
    CO_ASSERT_TRUE(co_await netio::ReadFull(*a, close));
    EXPECT_EQ(close[0], std::byte{3});  // its close frame
    (*server)->Close();
    (void)a->Close();
  });
  // A missing base dialer is refused when the multiplex dialer is made, not at its first dial.
  auto none = NewMultiplexDialer(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "nil multiplex base dialer");
}

}  // namespace
}  // namespace zelk::sudoku
