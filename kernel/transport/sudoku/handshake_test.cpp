/*
 * Runs the client and server handshakes against each other over a TcpPair, and the server alone
 * against scripted input. RunPair drives both sides at once and reports their errors, the echoed
 * payload and the bytes the server read, so one Outcome answers most of the paired checks. The
 * scripted tests feed recorded, handmade or junk bytes and check that what the failure hands back
 * plus what was left unread rebuilds the input exactly. The last test skips the handshake and
 * reads session messages in the clear.
 */
#include "kernel/transport/sudoku/handshake.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/common/x25519/x25519.h"
#include "kernel/transport/sudoku/address.h"
#include "kernel/transport/sudoku/stack.h"

namespace zelk::sudoku {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::ScriptConn;
using testing::RunTask;
using testing::TcpPair;

// The two ends derive their seeds from the same key through different functions, so server must be
// true for the config given to ServerHandshake and false for the client's.
ProtocolConfig Config(std::string key, std::string tableType = "prefer_entropy", std::vector<std::string> patterns = {},
                      bool server = false) {
  ProtocolConfig c = DefaultConfig();
  c.Key = key;
  c.ServerAddress = "example.com:443";
  const std::string seed = server ? ServerAEADSeed(key) : ClientAEADSeed(key);
  auto tables = server ? NewServerTablesWithCustomPatterns(seed, tableType, "", patterns)
                       : NewClientTablesWithCustomPatterns(seed, tableType, "", patterns);
  EXPECT_TRUE(tables) << tables.error().Message();
  // A single table goes into Table and several into Tables. HandHello reads Table directly, so it
  // needs a config that yields one table.
  if (tables->size() == 1) {
    c.Table = tables->front();
  } else {
    c.Tables = *tables;
  }
  return c;
}

// Keeps a copy of every byte read through it: what the server consumed.
class TapConn final : public net::WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  std::string seen;
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    auto n = co_await conn_->Read(p);
    // Appends only the n bytes actually delivered, not the whole buffer; a failed read adds
    // nothing.
    if (n) seen += AsString(p.first(*n));
    co_return n;
  }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
};

// Joins the chunks still queued. Appended to a failure's consumed bytes, it should give back the
// input with no gap and no overlap.
std::string Unread(const ScriptConn& c) {
  std::string rest;
  for (const auto& chunk : c.chunks) rest += chunk;
  return rest;
}

// serverErr may come from the handshake or from reading the session, while suspicious and consumed
// are filled only when the handshake fails.
struct Outcome {
  std::string clientErr;  // empty on success
  std::string serverErr;
  bool suspicious = false;
  std::string consumed;
  std::string echoed;  // what the client read back after the session message
  ServerSession session;
  std::string tapped;
};

// One connection: the client handshakes and opens a TCP session with a payload; the server
// handshakes, reads the session and echoes the payload back.
Outcome RunPair(ProtocolConfig client, ProtocolConfig server, std::string payload = "ping") {
  return RunTask([&]() -> netio::Task<Outcome> {
    auto [c, s] = co_await TcpPair();
    // The tap sits below the handshake, so it records wire bytes before any decoding, including
    // the disguise header.
    auto tap = std::make_shared<TapConn>(s);
    Outcome out;
    auto clientSide = [&]() -> netio::Task<void> {
      auto rc = co_await ClientHandshake(c, &client);
      // A side whose handshake fails closes its raw end, so that a read pending on the other side
      // ends and the pair can finish.
      if (!rc) {
        out.clientErr = rc.error().Message();
        (void)c->Close();
        co_return;
      }
      // The payload follows the open message directly. ReadServerSession must therefore stop
      // exactly at the end of the message, or the echo would lose bytes.
      auto addr = EncodeAddress("target.test:80");
      (void)co_await WriteKIPMessage(rc->get(), KIPTypeOpenTCP, *addr);
      (void)co_await (*rc)->Write(AsBytes(payload));
      std::vector<std::byte> buf(payload.size());
      // A stream that ends early leaves echoed empty, which the callers' comparison then catches.
      if (co_await netio::ReadFull(**rc, buf)) out.echoed = AsString(buf);
      (void)(*rc)->Close();
    };
    auto serverSide = [&]() -> netio::Task<void> {
      auto r = co_await ServerHandshake(tap, &server);
      if (!r) {
        out.serverErr = r.error().Message();
        out.suspicious = r.error().suspicious;
        out.consumed = AsString(r.error().consumed);
        (void)s->Close();
        co_return;
      }
      auto sess = co_await ReadServerSession(r->conn, &r->meta);
      if (!sess) {
        out.serverErr = sess.error().Message();
        co_return;
      }
      out.session = *sess;
      std::vector<std::byte> buf(payload.size());
      if (co_await netio::ReadFull(*sess->Conn, buf)) (void)co_await sess->Conn->Write(buf);
    };
    // Both sides have to run concurrently, because each waits for the other's hello; one after the
    // other, the first would never finish. The tap is read only after both are done.
    co_await (clientSide() && serverSide());
    out.tapped = tap->seen;
    out.session.Conn.reset();  // sockets end with the test's io_context
    co_return out;
  });
}

// Each row sets the same options on both ends. The 70000-byte payload is larger than the 65535
// bytes a KIP message may carry; it gets through because it is stream data written after the
// message, not part of it.
TEST(SudokuHandshake, ModesPairUp) {
  struct Case {
    const char* tableType;
    std::vector<std::string> patterns;
    bool pure;
    const char* aead;
    bool mask;
  } cases[] = {
      {"prefer_entropy", {}, true, "chacha20-poly1305", true},
      {"prefer_ascii", {}, false, "aes-128-gcm", true},
      {"up_ascii_down_entropy", {}, true, "chacha20-poly1305", false},
      {"up_entropy_down_ascii", {"xpxvvpvv"}, false, "aes-128-gcm", true},
      {"prefer_entropy", {}, true, "none", false},
  };
  for (const auto& k : cases) {
    auto cl = Config("shared secret", k.tableType, k.patterns);
    auto sv = Config("shared secret", k.tableType, k.patterns, true);
    for (auto* c : {&cl, &sv}) {
      c->EnablePureDownlink = k.pure;
      c->AEADMethod = k.aead;
      c->DisableHTTPMask = !k.mask;
    }
    auto o = RunPair(cl, sv, std::string(70000, 'p'));
    EXPECT_EQ(o.clientErr, "") << k.tableType;
    EXPECT_EQ(o.serverErr, "") << k.tableType;
    EXPECT_EQ(o.echoed, std::string(70000, 'p')) << k.tableType;
    EXPECT_EQ(o.session.Type, SessionType::TCP);
    EXPECT_EQ(o.session.Target, "target.test:80");
    EXPECT_EQ(o.session.UserHash, UserHashHex(kipUserHashFromKey("shared secret")));
    // Comparing two booleans checks both directions: a header must be there when the mask is on
    // and absent when it is off.
    EXPECT_EQ(o.tapped.starts_with("POST ") || o.tapped.starts_with("GET "), k.mask) << k.tableType;
  }
}

TEST(SudokuHandshake, SeveralTablesResolveTheHint) {
  auto cl = Config("k2", "prefer_entropy", {"xxppvvvv", "vvppxxvv"});
  auto sv = Config("k2", "prefer_entropy", {"xxppvvvv", "vvppxxvv"}, true);
  ASSERT_EQ(cl.Tables.size(), 2u);
  ASSERT_EQ(sv.Tables.size(), 3u);  // the default layout first
  // The client picks one of its two tables at random on each run. If both are equally likely, six
  // runs all land on the same table once in 32 times, so the loop nearly always covers both.
  for (int i = 0; i < 6; ++i) {
    auto o = RunPair(cl, sv);
    EXPECT_EQ(o.clientErr, "");
    EXPECT_EQ(o.serverErr, "");
    EXPECT_EQ(o.echoed, "ping");
  }
}

TEST(SudokuHandshake, WrongKeySeesOnlyTheFallback) {
  auto o = RunPair(Config("not the key"), Config("the key", "prefer_entropy", {}, true));
  EXPECT_NE(o.clientErr, "");
  EXPECT_TRUE(o.suspicious);
  EXPECT_TRUE(o.serverErr.starts_with("handshake read failed: ")) << o.serverErr;
  // Every byte the server read comes back for the fallback, the disguise header included.
  EXPECT_EQ(o.consumed, o.tapped);
  EXPECT_TRUE(o.consumed.starts_with("POST ") || o.consumed.starts_with("GET "));
}

TEST(SudokuHandshake, DisabledMaskServerHandsBackTheHeader) {
  auto cl = Config("k");
  auto sv = Config("k", "prefer_entropy", {}, true);
  // The client keeps its mask on, so a header arrives that this server is not set up to accept. It
  // has to come back with the other consumed bytes.
  sv.DisableHTTPMask = true;
  auto o = RunPair(cl, sv);
  EXPECT_TRUE(o.suspicious);
  EXPECT_EQ(o.consumed, o.tapped);
  EXPECT_FALSE(o.consumed.empty());
}

TEST(SudokuHandshake, ReplayedHelloIsRefused) {
  auto cl = Config("replay key");
  auto sv = Config("replay key", "prefer_entropy", {}, true);
  // RunPair takes sv by value, so the later refusal depends on nonce memory that outlives that
  // copy. The recording is only moments old, which is why the error is the nonce check's and not
  // the clock's.
  auto first = RunPair(cl, sv);
  ASSERT_EQ(first.serverErr, "");
  // The same bytes again, from a recording.
  RunTask([&]() -> netio::Task<void> {
    auto replay = std::make_shared<ScriptConn>(std::deque<std::string>{first.tapped});
    auto r = co_await ServerHandshake(replay, &sv);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "replay");
    // The recording also holds the session message and payload, which a refused handshake need not
    // reach, so the unread rest is added before comparing.
    EXPECT_TRUE(r.error().suspicious);
    // What the server consumed, then what it left unread, is the whole replayed input.
    EXPECT_EQ(AsString(r.error().consumed) + Unread(*replay), first.tapped);
    EXPECT_TRUE(replay->written.empty());  // nothing answers a refused client
  });
}

TEST(SudokuHandshake, GarbageAndHTTPGoToTheFallback) {
  auto sv = Config("k", "prefer_ascii", {}, true);
  // The inputs fail at different stages: a well-formed request whose body is no hello, a first
  // word that shares only its first four letters with OPTIONS, and bytes that do not look like
  // HTTP. The third literal needs its explicit length because it contains a zero byte that would
  // otherwise end the string.
  struct Case {
    std::string input;
    const char* prefix;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nhello", "handshake read failed: "},
      {"OPTIMAL nonsense\r\n\r\n", "invalid http header: invalid method or garbage: OPTIMAL nonsense"},
      {std::string("\x16\x03\x01\x02\x00", 5) + std::string(300, 'z'), "handshake read failed: "},
  };
  for (const auto& c : cases) {
    RunTask([&]() -> netio::Task<void> {
      auto in = std::make_shared<ScriptConn>(std::deque<std::string>{c.input});
      auto r = co_await ServerHandshake(in, &sv);
      CO_ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with(c.prefix)) << r.error().Message();
      EXPECT_TRUE(r.error().suspicious);
      EXPECT_EQ(AsString(r.error().consumed) + Unread(*in), c.input);
      EXPECT_FALSE(r.error().consumed.empty());
      EXPECT_TRUE(in->written.empty());
    });
  }
}

// A hello written by hand through the client stack, with any clock.
std::string HandHello(const ProtocolConfig& cl, int64_t skew) {
  return RunTask([&]() -> netio::Task<std::string> {
    auto sink = std::make_shared<ScriptConn>();
    // Layers are stacked as on a real client: records on top, grid encoding below, the sink at the
    // bottom. The c2s base is passed first because this end sends with it.
    auto stack = buildClientObfsConn(sink, cl, cl.Table);
    auto psk = derivePSKDirectionalBases(ClientAEADSeed(cl.Key));
    auto rc = NewRecordConn(stack, cl.AEADMethod, psk.c2s, psk.s2c);
    KIPClientHello h;
    h.Timestamp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        skew;
    h.UserHash = kipUserHashFromKey(cl.Key);
    // The skew also shifts the nonce, starting at 90 for skew 90 and at 195 for skew -61 (modulo
    // 256). The two hellos thus never share a nonce, and neither can be refused as a repeat of the
    // other.
    for (size_t i = 0; i < 16; ++i) h.Nonce[i] = uint8_t(i * 13 + skew);
    h.ClientPub = x25519::PublicKey(x25519::GeneratePrivate());
    h.Features = kKIPFeatures;
    (void)co_await WriteKIPMessage(rc->get(), KIPTypeClientHello, h.EncodePayload());
    co_return sink->written;
  });
}

TEST(SudokuHandshake, ClockSkewIsRefused) {
  auto cl = Config("skew key");
  // Only the client turns the mask off. The server keeps its default and still has to reach the
  // clock check on a hello without a header.
  cl.DisableHTTPMask = true;
  auto sv = Config("skew key", "prefer_entropy", {}, true);
  // A hello from the past only ages while the test runs; one from the future gets nearer to
  // the window with every second that passes before the server looks, so it has a margin.
  for (int64_t skew : {90, -61}) {
    std::string wire = HandHello(cl, skew);
    RunTask([&]() -> netio::Task<void> {
      auto in = std::make_shared<ScriptConn>(std::deque<std::string>{wire});
      auto r = co_await ServerHandshake(in, &sv);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "time skew/replay");
      EXPECT_EQ(AsString(r.error().consumed) + Unread(*in), wire);
    });
  }
}

// The client end stays open until the check is done. Closing it earlier would give the server an
// end of stream instead of a timeout.
TEST(SudokuHandshake, SilentClientTimesOut) {
  auto sv = Config("k", "prefer_entropy", {}, true);
  sv.HandshakeTimeoutSeconds = 1;
  RunTask([&]() -> netio::Task<void> {
    auto [c, s] = co_await TcpPair();
    auto r = co_await ServerHandshake(s, &sv);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().err.IsTimeout()) << r.error().Message();
    EXPECT_TRUE(r.error().suspicious);
    (void)c->Close();
  });
}

TEST(SudokuSession, MessagesAndFillers) {
  auto msg = [](uint8_t type, std::string payload) {
    // Builds the six-byte header by hand, with the length high byte first: "junk" gives 0, 4.
    std::string h = {'k', 'i', 'p', char(type), char(payload.size() >> 8), char(payload.size())};
    return h + payload;
  };
  auto addr = *EncodeAddress("[::1]:53");
  // Type 20 is skipped with or without a payload, and bytes after the address in type 16 are
  // ignored. Types 17 and 18 map to session values 2 and 1, so the order is crossed. The "kap"
  // literal carries its length because its zero bytes would cut it short.
  struct Case {
    std::string wire;
    std::string want;  // type:target, or the error
  } cases[] = {
      {msg(20, "junk") + msg(20, "") + msg(16, AsString(addr) + "extra"), "0:[::1]:53"},
      {msg(17, ""), "2:"},
      {msg(18, "ignored"), "1:"},
      {msg(19, ""), "unknown kip message: 19"},
      {msg(16, "\x09"), "decode target address failed: unknown address type: 9"},
      {std::string("kap\x10\x00\x00", 6), "kip protocol error: bad magic"},
      {"ki", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    RunTask([&]() -> netio::Task<void> {
      auto in = std::make_shared<ScriptConn>(std::deque<std::string>{c.wire});
      HandshakeMeta meta{"0011223344556677"};
      auto s = co_await ReadServerSession(in, &meta);
      std::string got = s ? std::to_string(int(s->Type)) + ":" + s->Target : s.error().Message();
      EXPECT_EQ(got, c.want);
      if (s) EXPECT_EQ(s->UserHash, "0011223344556677");
    });
  }
}

}  // namespace
}  // namespace zelk::sudoku
