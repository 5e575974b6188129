/*
 * Exercises the HTTP tunnel entry in two stages. First the early handshake payload is passed
 * straight from client state to server processing, with no connection between them. Then whole
 * sessions run over a TCP pair, with dialling, tunnel wrapping, handshake and session opening
 * active on both ends at once. Both ends get their configuration from a key string, and giving
 * them different strings provides the mismatched peer. Session failures travel back as strings, so
 * the assertions stay outside the coroutines.
 */
#include "kernel/transport/sudoku/early_handshake.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/sudoku/address.h"
#include "kernel/transport/sudoku/handshake.h"

namespace zelk::sudoku {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using net::testconn::AsBytes;
using net::testconn::AsString;
using ::zelk::testing::RunTask;

// Builds either end's configuration. The address is a placeholder: the dial callbacks in these
// tests return a ready connection or an error, so port 1 is not contacted.
ProtocolConfig TunnelConfig(std::string key, bool server, std::vector<std::string> patterns = {}) {
  ProtocolConfig c = DefaultConfig();
  c.Key = key;
  c.ServerAddress = "127.0.0.1:1";
  c.HTTPMaskMode = "ws";
  c.HTTPMaskPathRoot = "edge";
  // Each end derives its seed through its own function, and payloads decode across the ends only
  // if both lead to the same tables.
  const std::string seed = server ? ServerAEADSeed(key) : ClientAEADSeed(key);
  auto tables = server ? NewServerTablesWithCustomPatterns(seed, "prefer_entropy", "", patterns)
                       : NewClientTablesWithCustomPatterns(seed, "prefer_entropy", "", patterns);
  EXPECT_TRUE(tables);
  // A single table goes to Table and several go to Tables, so a test must read the field that fits
  // the patterns it passed.
  if (tables->size() == 1) {
    c.Table = tables->front();
  } else {
    c.Tables = *tables;
  }
  return c;
}

// Produces the client's first message without sending it, so a test can present the same bytes
// more than once.
std::vector<std::byte> EarlyPayload(const ProtocolConfig& client, TablePtr table) {
  return RunTask([&]() -> netio::Task<std::vector<std::byte>> {
    auto s = co_await EarlyClientState::New(newHTTPMaskEarlyCodecConfig(client, ClientAEADSeed(client.Key)), table, 0,
                                            false, kipUserHashFromKey(client.Key), kKIPFeatures);
    co_return (*s)->RequestPayload();
  });
}

// Runs the server half on one payload. The caller owns the guard and passes it to each call; that
// shared memory is what lets a later call recognise a payload seen before.
Result<EarlyServerState> Process(const ProtocolConfig& server, std::vector<TablePtr> tables, std::vector<std::byte> p,
                                 ReplayGuard* guard) {
  return RunTask([&]() {
    ReplayAllowFunc allow = [guard](const std::string& u, const Nonce& n, std::chrono::system_clock::time_point t) {
      return guard->allow(u, n, t);
    };
    return ProcessEarlyClientPayload(newHTTPMaskEarlyCodecConfig(server, ServerAEADSeed(server.Key)), allow, tables,
                                     std::move(p));
  });
}

TEST(SudokuEarlyHandshake, ReplaysAndTables) {
  auto client = TunnelConfig("early key", false);
  auto server = TunnelConfig("early key", true);
  ReplayGuard guard;
  auto payload = EarlyPayload(client, client.Table);
  ASSERT_FALSE(payload.empty());
  auto first = Process(server, {server.Table}, payload, &guard);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->UserHash, UserHashHex(kipUserHashFromKey("early key")));
  EXPECT_FALSE(first->ResponsePayload.empty());
  // The same bytes meet the same guard again, so they are refused although they still decode.
  auto again = Process(server, {server.Table}, payload, &guard);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "replay detected");

  // Two tables on the server: a payload under the second is found after the first fails;
  // one under neither gives the first table's error.
  auto two = TunnelConfig("early key", true, {"xpxvvpvv", "vxpvxvvp"});
  auto twoClient = TunnelConfig("early key", false, {"xpxvvpvv", "vxpvxvvp"});
  ASSERT_GE(two.Tables.size(), 2u);
  auto second = Process(two, two.Tables, EarlyPayload(twoClient, twoClient.Tables.back()), &guard);
  ASSERT_TRUE(second) << second.error().Message();
  // The pointer shows which table matched, so the caller can go on with that one.
  EXPECT_EQ(second->table.get(), two.Tables.back().get());
  auto other = TunnelConfig("another key", false);
  auto neither = Process(two, two.Tables, EarlyPayload(other, other.Table), &guard);
  auto firstOnly = Process(two, {two.Tables[0]}, EarlyPayload(other, other.Table), &guard);
  ASSERT_FALSE(neither);
  ASSERT_FALSE(firstOnly);
  // Comparing with a run that has only the first table proves whose error is reported without
  // fixing its wording.
  EXPECT_EQ(neither.error().Message(), firstOnly.error().Message());

  auto empty = Process(server, {server.Table}, {}, &guard);
  EXPECT_EQ(empty.error().Message(), "empty early payload");
  // This payload was accepted once already, yet the lack of tables is reported and not a replay.
  EXPECT_EQ(Process(server, {}, payload, &guard).error().Message(), "no tables configured");
}

// What one run leaves behind. Empty error strings mean success, and echoed stays empty unless the
// whole payload came back.
struct TunnelRun {
  std::string clientErr, serverErr;
  std::string echoed;
  int handshakeTimeout = 0;
  bool earlyOnServer = false;
};

// One client dial through the tunnel entry to the server handshake and its session, with a
// payload echoed back. Without the early hook on the server, the client's full handshake runs
// inside the tunnel.
TunnelRun RunTunnel(ProtocolConfig client, ProtocolConfig server, bool serverAnswersEarly, std::string payload) {
  return RunTask([&]() -> netio::Task<TunnelRun> {
    auto [c, s] = co_await ::zelk::testing::TcpPair();
    TunnelRun out;
    auto inner = std::make_shared<ProtocolConfig>(client);
    // The tunnel already supplies the HTTP layer, so the handshake inside it must not add a mask
    // of its own.
    inner->DisableHTTPMask = true;
    // Both sides are named lambdas because a coroutine reaches its captures through the lambda
    // object, which has to live until the co_await at the end.
    auto clientSide = [&]() -> netio::Task<void> {
      auto conn = co_await DialHTTPMaskTunnel(
          Context::Background(), "127.0.0.1:1", &client,
          [c](Context, std::string, std::string) -> netio::Task<Result<netio::ConnPtr>> { co_return c; },
          [inner](netio::ConnPtr raw) -> netio::Task<Result<netio::ConnPtr>> {
            auto hs = co_await ClientHandshake(raw, inner.get());
            if (!hs) co_return Fail(std::move(hs.error()));
            co_return netio::ConnPtr(std::move(*hs));
          });
      if (!conn) {
        out.clientErr = conn.error().Message();
        (void)c->Close();
        co_return;
      }
      // The target must go first: the server reads it while opening the session and treats what
      // follows as payload to echo.
      auto addr = EncodeAddress("target.test:80");
      (void)co_await WriteKIPMessage(conn->get(), KIPTypeOpenTCP, *addr);
      (void)co_await (*conn)->Write(AsBytes(payload));
      std::vector<std::byte> buf(payload.size());
      if (co_await netio::ReadFull(**conn, buf)) out.echoed = AsString(buf);
      (void)(*conn)->Close();
    };
    auto serverSide = [&]() -> netio::Task<void> {
      netio::ConnPtr tunnelConn;
      std::optional<ProtocolConfig> cfg;
      if (serverAnswersEarly) {
        HTTPMaskTunnelServer entry(&server, false);
        auto w = co_await entry.WrapConn(s);
        if (w.handled) {
          // Handled means the entry has dealt with the connection itself, so there is nothing left
          // to run a handshake on.
          out.serverErr = "handled: " + (w.err ? w.err->Message() : "");
          co_return;
        }
        tunnelConn = w.conn;
        cfg = w.cfg;
      } else {
        // The tunnel server is used directly, with no early handshake hook, but with the mode,
        // path root and key that the client expects. The configuration for the handshake is then
        // made by hand, with the mask off as on the client.
        httpmask::TunnelServer ts(httpmask::TunnelServerOptions{
            .Mode = "ws", .PathRoot = server.HTTPMaskPathRoot, .AuthKey = ServerAEADSeed(server.Key)});
        auto h = co_await ts.HandleConn(s);
        tunnelConn = h.conn;
        cfg = server;
        cfg->DisableHTTPMask = true;
      }
      out.earlyOnServer = httpmask::EarlyHandshakeUserHash(tunnelConn).has_value();
      // Recorded before the handshake, so it shows the timeout the entry handed over and not a
      // later effect.
      out.handshakeTimeout = cfg->HandshakeTimeoutSeconds;
      auto hs = co_await ServerHandshake(tunnelConn, &*cfg);
      if (!hs) {
        out.serverErr = hs.error().Message();
        (void)s->Close();
        co_return;
      }
      auto sess = co_await ReadServerSession(hs->conn, &hs->meta);
      if (!sess) {
        out.serverErr = sess.error().Message();
        co_return;
      }
      if (sess->Target != "target.test:80") out.serverErr = "target " + sess->Target;
      std::vector<std::byte> buf(payload.size());
      if (co_await netio::ReadFull(*sess->Conn, buf)) (void)co_await sess->Conn->Write(buf);
      // Waiting for one more byte keeps this end open while the client is still reading its echo;
      // closing at once could cut the echo short.
      std::vector<std::byte> rest(1);
      (void)co_await sess->Conn->Read(rest);  // until the client closes
      (void)sess->Conn->Close();
    };
    // The operator runs both sides concurrently and finishes when both have. One after the other
    // would hang, since each waits for bytes from its peer.
    co_await (clientSide() && serverSide());
    co_return out;
  });
}

TEST(SudokuTunnelEntry, WebSocketCarriesTheSession) {
  struct Case {
    const char* name;
    bool early;
    int timeout;
    int wantTimeout;
    bool pure;
  } cases[] = {
      {"early, short timeout", true, 5, 15, true},
      {"early, long timeout, packed", true, 30, 30, false},
      {"server without early answer", false, 5, 5, true},
  };
  // With the early answer a timeout of 5 is raised to 15 while 30 stays as it is; without it the 5
  // passes through unchanged. The 90000-byte payload is more than a 16-bit length can express, so
  // it also tests how long data is framed.
  for (const auto& k : cases) {
    auto cl = TunnelConfig("tunnel key", false);
    auto sv = TunnelConfig("tunnel key", true);
    // Both ends need the same setting: the client picks its reader by it and the server its
    // downlink writer, and a mismatch would pair the packed form with the grid form.
    cl.EnablePureDownlink = sv.EnablePureDownlink = k.pure;
    sv.HandshakeTimeoutSeconds = k.timeout;
    auto o = RunTunnel(cl, sv, k.early, std::string(90000, 'e'));
    EXPECT_EQ(o.clientErr, "") << k.name;
    EXPECT_EQ(o.serverErr, "") << k.name;
    EXPECT_EQ(o.echoed, std::string(90000, 'e')) << k.name;
    EXPECT_EQ(o.earlyOnServer, k.early) << k.name;
    EXPECT_EQ(o.handshakeTimeout, k.wantTimeout) << k.name;
  }
  // Another key: the upgrade's token fails, the server answers 404.
  auto o = RunTunnel(TunnelConfig("not the key", false), TunnelConfig("tunnel key", true), true, "x");
  // Only the status code is looked for, so the text around it may change freely.
  EXPECT_NE(o.clientErr.find("404"), std::string::npos) << o.clientErr;
}

TEST(SudokuTunnelEntry, RefusesWhatIsNoTunnel) {
  auto cfg = TunnelConfig("k", false);
  // Any attempt to dial would replace the expected message with this one, so matching errors prove
  // that the configuration is refused first.
  auto dial = [](Context, std::string, std::string) -> netio::Task<Result<netio::ConnPtr>> {
    co_return Fail(Error("must not dial"));
  };
  struct Case {
    bool disable;
    const char* mode;
    const char* err;
  } cases[] = {{true, "ws", "http mask is disabled"},
               {false, "legacy", "http-mask-mode=\"legacy\" does not use http tunnel"}};
  for (const auto& k : cases) {
    cfg.DisableHTTPMask = k.disable;
    cfg.HTTPMaskMode = k.mode;
    auto r = RunTask([&] { return DialHTTPMaskTunnel(Context::Background(), "h:1", &cfg, dial, nullptr); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), k.err);
  }
  auto nil = RunTask([&] { return HTTPMaskTunnelServer(&cfg, false).WrapConn(nullptr); });
  // A null connection counts as handled, with the error set, so the caller does not go on to a
  // handshake.
  EXPECT_TRUE(nil.handled);
  EXPECT_EQ(nil.err->Message(), "nil conn");
}

}  // namespace
}  // namespace zelk::sudoku
