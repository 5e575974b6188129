/*
 * Tests the HTTP tunnel from its parts up to a whole dial. The first tests pin down the token, the
 * dial target and the early-handshake hooks; the next ones feed scripted bytes to the server and
 * check whether it tunnels, answers or hands the connection back. The last test joins client and
 * server over a TCP pair and sends bytes both ways. Scripted cases run through RunTask, which
 * drives a coroutine to its result so that the plain test body can check it.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/sudoku/obfs/httpmask/early.h"
#include "kernel/transport/sudoku/obfs/httpmask/prebuffered.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_auth.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_server.h"
#include "kernel/transport/sudoku/obfs/httpmask/ws_tunnel.h"

namespace zelk::sudoku::httpmask {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::ReadAll;
using net::testconn::ScriptConn;
using zelk::testing::RunTask;
using Sys = std::chrono::system_clock;

// Times are passed in rather than read by the verifier, so the edges of the window are tested
// without waiting.
TEST(SudokuTunnelToken, WindowPrefixAndShape) {
  EXPECT_FALSE(TunnelAuth::New("  \t", std::chrono::seconds(0)));
  // Without an authority there is nothing to check, so any value passes.
  EXPECT_TRUE(VerifyTunnelToken(std::nullopt, "anything", "ws", "GET", "/ws", Sys::now()));
  // Passing zero seconds still gives a tolerance of 60, as the cases below show.
  auto a = TunnelAuth::New(" node key ", std::chrono::seconds(0));
  ASSERT_TRUE(a);
  // The key text is trimmed: the same authority with or without blanks around it.
  auto same = TunnelAuth::New("node key", std::chrono::seconds(0));
  const auto now = Sys::now();
  const std::string tok = a->Token("ws", "GET", "/ws", now);
  EXPECT_EQ(tok.size(), 32u);
  // The method and the path are normalised before the check: case and outer blanks do not matter.
  EXPECT_TRUE(same->Verify(tok, "ws", "get ", " /ws", now));
  // The window is inclusive on both sides: 60 seconds before or after issue passes, 61 fails. The
  // Bearer prefix is optional, in any case and with extra blanks, but one character more or less
  // in the token fails.
  struct Case {
    std::string value;
    int verifierOffset;  // seconds after issue
    bool ok;
  } cases[] = {
      {tok, 0, true},
      {tok, 0, true},  // valid any number of times
      {tok, 60, true},
      {tok, 61, false},
      {tok, -60, true},
      {tok, -61, false},
      {"Bearer " + tok, 0, true},
      {"bEARER   " + tok + " ", 0, true},
      {tok.substr(1), 0, false},
      {tok + "A", 0, false},
      {"", 0, false},
      {"Bearer ", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a->Verify(c.value, "ws", "GET", "/ws", now + std::chrono::seconds(c.verifierOffset)), c.ok)
        << c.value << " at +" << c.verifierOffset;
  }
  // Bound to the key, the method and the path.
  EXPECT_FALSE(TunnelAuth::New("other key", std::chrono::seconds(0))->Verify(tok, "ws", "GET", "/ws", now));
  EXPECT_FALSE(a->Verify(tok, "ws", "POST", "/ws", now));
  EXPECT_FALSE(a->Verify(tok, "ws", "GET", "/session", now));
}

TEST(SudokuTunnelDial, TargetsAndHostHeader) {
  struct Case {
    const char* addr;
    bool tls;
    const char* override_;
    const char* scheme;
    const char* urlHost;
    const char* dialAddr;
    const char* serverName;
  } cases[] = {
      {"192.0.2.10:443", true, "", "wss", "192.0.2.10:443", "192.0.2.10:443", "192.0.2.10"},
      {"192.0.2.10:443", true, "cdn.test", "wss", "cdn.test:443", "192.0.2.10:443", "cdn.test"},
      {"192.0.2.10:443", true, "cdn.test:8443", "wss", "cdn.test:8443", "192.0.2.10:8443", "cdn.test"},
      {"ws://edge.test", false, "", "ws", "edge.test:80", "edge.test:80", "edge.test"},
      {"wss://edge.test", false, "", "wss", "edge.test:443", "edge.test:443", "edge.test"},
      {"[2001:db8::1]:80", false, "", "ws", "[2001:db8::1]:80", "[2001:db8::1]:80", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    auto t = normalizeWSDialTarget(c.addr, c.tls, c.override_);
    ASSERT_TRUE(t) << c.addr << ": " << t.error().Message();
    EXPECT_EQ(t->scheme, c.scheme) << c.addr;
    EXPECT_EQ(t->urlHost, c.urlHost) << c.addr;
    EXPECT_EQ(t->dialAddr, c.dialAddr) << c.addr;
    EXPECT_EQ(t->serverName, c.serverName) << c.addr;
  }
  // Unlike edge.test above, a bracketed IPv6 host without a port is an error and gets no default.
  auto bad = normalizeWSDialTarget("ws://[2001:db8::1]", false, "");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("invalid server address"), std::string::npos);

  // The port is dropped only when it is the default of the given scheme, so h:80 stays whole under
  // https. IPv6 brackets remain.
  EXPECT_EQ(canonicalHeaderHost("192.0.2.10:443", "https"), "192.0.2.10");
  EXPECT_EQ(canonicalHeaderHost("cdn.test:8443", "https"), "cdn.test:8443");
  EXPECT_EQ(canonicalHeaderHost("[2001:db8::1]:80", "http"), "[2001:db8::1]");
  EXPECT_EQ(canonicalHeaderHost("h:80", "https"), "h:80");
  EXPECT_EQ(normalizeTunnelMode(" Stream "), "stream");
  // Empty and unknown names fall back to legacy; "websocket" is not a mode name, "ws" is.
  EXPECT_EQ(normalizeTunnelMode(""), "legacy");
  EXPECT_EQ(normalizeTunnelMode("websocket"), "legacy");
  auto legacy =
      RunTask([]() { return DialTunnel(Context::Background(), "h:1", TunnelDialOptions{.Mode = "websocket"}); });
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().Message(), "legacy mode does not use http tunnel");
}

// Two distinct connections show by identity which way was taken: marked can come only from the
// upgrade, plain only from leaving the connection as it was.
TEST(SudokuTunnelEarly, HooksChooseTheWayIn) {
  auto plain = std::make_shared<ScriptConn>();
  auto marked = std::make_shared<ScriptConn>();
  // Its WrapConn fails, so the result below also proves that a hook that is not ready is not
  // called.
  ClientEarlyHandshake notReady{
      .Ready = [] { return false; },
      .WrapConn = [](netio::ConnPtr) -> Result<netio::ConnPtr> { return Fail(Error("must not wrap")); }};
  // Ready is left unset, which counts as ready. The null connection it returns means the original
  // one is kept.
  ClientEarlyHandshake readyNull{.WrapConn = [](netio::ConnPtr) -> Result<netio::ConnPtr> { return netio::ConnPtr(); }};
  UpgradeFunc upgrade = [marked](netio::ConnPtr) -> netio::Task<Result<netio::ConnPtr>> { co_return marked; };
  EXPECT_EQ(*RunTask([&] { return applyEarlyHandshakeOrUpgrade(plain, &notReady, upgrade); }), marked);
  EXPECT_EQ(*RunTask([&] { return applyEarlyHandshakeOrUpgrade(plain, nullptr, nullptr); }), plain);
  // A ready hook wins over the upgrade, so marked is not returned even though the wrapper gave
  // nothing.
  EXPECT_EQ(*RunTask([&] { return applyEarlyHandshakeOrUpgrade(plain, &readyNull, upgrade); }), plain);

  // The user hash travels with the wrapper; a bare connection has none.
  EXPECT_FALSE(EarlyHandshakeUserHash(plain));
  auto wrapped = wrapEarlyHandshakeConn(plain, "0123456789abcdef");
  EXPECT_EQ(EarlyHandshakeUserHash(wrapped), "0123456789abcdef");
  // No half close below: success, and the connection stays open.
  EXPECT_TRUE(wrapped->CloseWrite());
  EXPECT_FALSE(plain->closed);
}

struct Triage {
  HandleResult result;
  std::string replay;   // what the returned connection reads
  std::string written;  // what the server answered the client
  bool closed = false;
  bool rejected = false;
  std::string err;
};

// Runs one server against a scripted client and collects what both sides saw. The chunks are kept
// apart to show that triage does not depend on where reads split the request.
Triage RunTriage(TunnelServerOptions o, std::deque<std::string> chunks) {
  return RunTask([&]() -> netio::Task<Triage> {
    TunnelServer ts(o);
    auto c = std::make_shared<ScriptConn>(chunks);
    auto h = co_await ts.HandleConn(c);
    Triage t{h.result};
    if (h.err) t.err = h.err->Message();
    // A connection of another type, or none at all, leaves rejected false.
    if (auto* p = dynamic_cast<PreBufferedConn*>(h.conn.get())) t.rejected = p->IsHTTPMaskRejected();
    // Reading to the end covers both the bytes the server had already consumed and those still
    // unread, so a lost or doubled byte shows up in the comparison.
    if (h.conn && h.result == HandleResult::PassThrough) t.replay = co_await ReadAll(*h.conn);
    t.written = c->written;
    t.closed = c->closed;
    co_return t;
  });
}

TEST(SudokuTunnelServer, TriageTable) {
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody bytes";
  const std::string poll = "POST /api/v1/upload?token=t HTTP/1.1\r\nX-Sudoku-Tunnel:  Poll \r\n\r\n";
  // A well-formed upgrade except for its path, which lacks the root "r" that the cases set.
  const std::string badRoot = "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n\r\n";
  const std::string postUpgrade = "POST /r/ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  // Issued 120 seconds ago, twice the tolerance, so its age is enough to refuse it.
  const std::string oldToken =
      "GET /r/ws?auth=" +
      TunnelAuth::New("k", std::chrono::seconds(0))->Token("ws", "GET", "/ws", Sys::now() - std::chrono::seconds(120)) +
      " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  // Exactly at the limit: 16 bytes of request line, 32748 of filler and 4 of line ends make 32768.
  const std::string big = "GET / HTTP/1.1\r\n" + std::string(32768 - 18 - 2, 'h') + "\r\n\r\n";
  // Here only the sum is too large. Each filler line is 100 bytes, and 328 of them after the
  // 16-byte request line give 32816, the first total above 32768.
  std::string manyLines = "GET / HTTP/1.1\r\n";
  while (manyLines.size() <= 32768) manyLines += "X-Filler: " + std::string(88, 'f') + "\r\n";
  manyLines += "\r\n";
  // Here a single line is too long: the break put at 4000 leaves a second header line of 35998
  // bytes.
  const std::string tooBig = "GET / HTTP/1.1\r\n" + std::string(40000, 'h').replace(4000, 2, "\r\n") + "\r\n\r\n";
  // Input that is no tunnel request, is cut short or has too large a header comes back unanswered
  // with its exact bytes. A tunnel request that is refused gets an HTTP error and a close, unless
  // fallback is set. The TLS case gives its length explicitly because a zero byte would otherwise
  // end the string.
  struct Case {
    const char* name;
    std::string mode;
    // Becomes PassThroughOnReject: a refused request is handed back whole, marked as rejected, and
    // the client is told nothing.
    bool fallback;
    std::deque<std::string> in;
    HandleResult result;
    std::string replay;
    std::string answerStart;  // of what the client was told; empty: nothing
    bool rejected = false;
  } cases[] = {
      {"tls hello",
       "ws",
       false,
       {std::string("\x16\x03\x01\x02\x00rest", 10)},
       HandleResult::PassThrough,
       std::string("\x16\x03\x01\x02\x00rest", 10),
       ""},
      {"two bytes", "ws", false, {"GE"}, HandleResult::PassThrough, "GE", ""},
      {"request line cut, bytes one by one",
       "ws",
       false,
       {"G", "E", "T", " ", "/", "w"},
       HandleResult::PassThrough,
       "GET /w",
       ""},
      {"nothing", "ws", false, {}, HandleResult::Done, "", ""},
      {"plain get", "ws", false, {get.substr(0, 7), get.substr(7)}, HandleResult::PassThrough, get, ""},
      {"header of 32768 bytes", "ws", false, {big}, HandleResult::PassThrough, big, ""},
      {"line over the reader", "ws", false, {tooBig}, HandleResult::PassThrough, tooBig, ""},
      {"header over 32768 bytes", "ws", false, {manyLines}, HandleResult::PassThrough, manyLines, ""},
      {"poll kind in ws mode", "ws", false, {poll}, HandleResult::Done, "", "HTTP/1.1 404 Not Found\r\n"},
      {"poll kind, fallback", "ws", true, {poll}, HandleResult::PassThrough, poll, "", true},
      {"legacy mode", "legacy", false, {poll}, HandleResult::Done, "", "HTTP/1.1 404 Not Found\r\n"},
      {"wrong root", "ws", false, {badRoot}, HandleResult::Done, "", "HTTP/1.1 404 Not Found\r\n"},
      {"post upgrade", "auto", false, {postUpgrade}, HandleResult::Done, "", "HTTP/1.1 400 Bad Request\r\n"},
      {"stale token", "ws", false, {oldToken}, HandleResult::Done, "", "HTTP/1.1 404 Not Found\r\n"},
      {"stale token, fallback", "ws", true, {oldToken}, HandleResult::PassThrough, oldToken, "", true},
  };
  for (const auto& c : cases) {
    auto t = RunTriage(
        TunnelServerOptions{.Mode = c.mode, .PathRoot = "r", .AuthKey = "k", .PassThroughOnReject = c.fallback}, c.in);
    EXPECT_EQ(t.result, c.result) << c.name << " " << t.err;
    EXPECT_EQ(t.replay, c.replay) << c.name;
    EXPECT_EQ(t.rejected, c.rejected) << c.name;
    // The connection's close is checked only with an answer, since a connection passed on must
    // stay usable.
    if (c.answerStart.empty()) {
      EXPECT_EQ(t.written, "") << c.name;
    } else {
      EXPECT_TRUE(t.written.starts_with(c.answerStart)) << c.name << ": " << t.written;
      EXPECT_TRUE(t.closed) << c.name;
    }
  }
  EXPECT_EQ(
      simpleHTTPResponse(404, "not found"),
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
}

// Covers lenient parsing: a bare newline ends the request line, names match in any case, and lines
// with no colon or an empty name are skipped. Of the four lines after the request line one header
// remains.
TEST(SudokuTunnelServer, HeaderFirstValueWins) {
  auto r = RunTask([]() -> netio::Task<ReadHeaderResult> {
    net::BufferedReader br(std::make_shared<ScriptConn>(std::deque<std::string>{
        "GET /x HTTP/1.1\nUpgrade: first\r\nUPGRADE: second\r\nno colon\r\n: empty\r\n\r\nbody"}));
    co_return co_await readHTTPHeader(br);
  });
  ASSERT_TRUE(r.header);
  EXPECT_EQ(r.header->method, "GET");
  EXPECT_EQ(r.header->target, "/x");
  EXPECT_EQ(r.header->Get("upgrade"), "first");
  EXPECT_EQ(r.header->headers.size(), 1u);
  // Bytes read beyond the blank line must be kept, or the start of the body would be lost to the
  // next reader.
  EXPECT_EQ(AsString(r.buffered), "body");
}

// The client dial against the server's triage over TCP: the token, the early payload in the
// query and its answer in the response, then bytes both ways in frames.
TEST(SudokuTunnelWS, DialMeetsTheServer) {
  // Equal keys connect, including two empty ones. A server with a key refuses both a missing and a
  // wrong client key.
  struct Case {
    const char* clientKey;
    const char* serverKey;
    bool ok;
  } cases[] = {{"k", "k", true}, {"", "", true}, {"", "k", false}, {"wrong", "k", false}};
  for (const auto& c : cases) {
    // Failures are returned as text because the ASSERT macros contain a plain return, which a
    // coroutine may not have.
    auto out = RunTask([&]() -> netio::Task<std::string> {
      auto [cl, sv] = co_await zelk::testing::TcpPair();
      std::string seenEarly, answered;
      auto hook = std::make_shared<TunnelServerEarlyHandshake>();
      hook->Prepare = [&](std::vector<std::byte> p) -> netio::Task<Result<PreparedServerEarlyHandshake>> {
        seenEarly = AsString(p);
        co_return PreparedServerEarlyHandshake{
            .ResponsePayload = std::vector<std::byte>(3, std::byte('R')),
            // No connection of its own: the stream itself.
            .WrapConn = [](netio::ConnPtr) -> Result<netio::ConnPtr> { return netio::ConnPtr(); },
            .UserHash = "00112233aabbccdd"};
      };
      // The root is written "/r/" here and "r" at the client; both must lead to the same path.
      TunnelServer ts(
          TunnelServerOptions{.Mode = "ws", .PathRoot = "/r/", .AuthKey = c.serverKey, .EarlyHandshake = hook});
      auto early = std::make_shared<ClientEarlyHandshake>();
      // The bytes 0x01 and 0xff are not valid in a URL as they stand, so they show that the query
      // encoding restores binary data.
      const std::string ask = "early \x01\xff bytes";
      early->RequestPayload.assign(AsBytes(ask).begin(), AsBytes(ask).end());
      early->HandleResponse = [&](std::vector<std::byte> p) -> netio::Task<Result<void>> {
        answered = AsString(p);
        co_return Result<void>{};
      };
      TunnelDialOptions o{.Mode = "ws", .PathRoot = "r", .AuthKey = c.clientKey, .EarlyHandshake = early};
      // Hands over the ready end of the pair, so the address given to DialTunnel is never
      // connected to.
      o.DialContext = [cl](Context, std::string, std::string) -> netio::Task<Result<netio::ConnPtr>> { co_return cl; };
      // Starts as an error, so a dial that never ran cannot pass for a success.
      Result<netio::ConnPtr> dialed = Fail(Error("not run"));
      Handled handled;
      // These coroutine lambdas capture by reference, so they are named locals that live until the
      // joint await has finished.
      auto client = [&]() -> netio::Task<void> {
        dialed = co_await DialTunnel(Context::Background(), "127.0.0.1:1", o);
      };
      auto server = [&]() -> netio::Task<void> { handled = co_await ts.HandleConn(sv); };
      // Both sides must run together, as each waits for bytes the other sends during the
      // handshake.
      co_await (client() && server());
      if (!dialed) {
        (void)sv->Close();
        co_return "dial: " + dialed.error().Message();
      }
      if (handled.result != HandleResult::Tunnel) co_return "server did not tunnel";
      if (seenEarly != ask || answered != "RRR") co_return "early data lost";
      if (EarlyHandshakeUserHash(handled.conn) != "00112233aabbccdd") co_return "no user hash";
      // 100000 bytes exceed 65535, the most a 16-bit WebSocket frame length can state. Writing and
      // reading run side by side, because a lone writer could block once the socket buffers are
      // full.
      const std::string up(100000, 'u');
      std::vector<std::byte> got(up.size());
      auto w = [&]() -> netio::Task<void> { (void)co_await (*dialed)->Write(AsBytes(up)); };
      auto r = [&]() -> netio::Task<void> { (void)co_await netio::ReadFull(*handled.conn, got); };
      co_await (w() && r());
      if (AsString(got) != up) co_return "uplink differs";
      (void)co_await handled.conn->Write(AsBytes("down"));
      // Four bytes, the length of "down": ReadFull fills the whole buffer and would wait for more
      // if it were larger.
      std::vector<std::byte> d(4);
      if (!co_await netio::ReadFull(**dialed, d) || AsString(d) != "down") co_return "downlink differs";
      (void)(*dialed)->Close();
      (void)handled.conn->Close();
      co_return "ok";
    });
    if (c.ok) {
      EXPECT_EQ(out, "ok") << c.clientKey << "/" << c.serverKey;
    } else {
      // The refusal reaches the client as a plain 404, the same status a wrong path gets in the
      // triage table.
      EXPECT_NE(out.find("dial: websocket upgrade failed: 404"), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace zelk::sudoku::httpmask
