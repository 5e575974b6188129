/*
 * Runs client and server handshakes and checks what comes out: echoed data, raw write sizes,
 * tickets, sessions and error texts. Some tests build a matching pair with Make and run it through
 * Connect, others feed hand-made bytes to one side only. Instances keep their tickets and sessions
 * between connections, so order matters in the 0-RTT tests: the first Connect earns the ticket
 * that the next one spends.
 */
#include <gtest/gtest.h>

#include "kernel/transport/vless/encryption/handshake_test_support.h"
#include "kernel/transport/vless/encryption/record.h"

namespace zelk::vless::encryption {
namespace {

using namespace testsupport;

struct Ends {
  ClientInstancePtr client;
  ServerInstancePtr server;
};

// Uses EXPECT because ASSERT cannot return from a function that gives a value. A setting that
// fails leaves a null pointer in its place, which the caller has to check before use.
Ends Make(const Settings& s) {
  auto c = NewClient(s.client);
  auto srv = NewServer(s.server);
  EXPECT_TRUE(c && *c) << (c ? "" : c.error().Message());
  EXPECT_TRUE(srv && *srv) << (srv ? "" : srv.error().Message());
  return {c ? *c : nullptr, srv ? *srv : nullptr};
}

// n must equal the payload given to Connect. A failed ASSERT leaves only this helper, so the
// calling test goes on.
void ExpectEcho(const Exchange& ex, size_t n = 20000) {
  ASSERT_TRUE(ex.client) << ex.client.error().Message();
  ASSERT_TRUE(ex.server) << ex.server.error().Message();
  EXPECT_EQ(ex.echoed, AsString(Pattern(n))) << ex.client_read_error;
}

TEST(Handshake, OneRttCarriesDataInEveryModeAndChain) {
  auto x1 = X25519Key(), x2 = X25519Key(), m1 = MlkemKey();
  struct Case {
    std::string mode;
    std::vector<KeyText> keys;
    // Each X25519 key adds 32 bytes, each ML-KEM key 1088, and each step between two keys a
    // 32-byte hash: two X25519 keys give 32 + 32 + 32 = 96, ML-KEM then X25519 gives 1088 + 32 +
    // 32 = 1152.
    size_t relays;
  } cases[] = {
      {"native", {x1}, 32}, {"xorpub", {x1, x2}, 96}, {"random", {m1, x1}, 1152},
      {"random", {x1}, 32}, {"xorpub", {m1}, 1088},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " with " + std::to_string(c.keys.size()) + " keys");
    auto e = Make(MakeSettings(c.mode, "1rtt", "600s", c.keys));
    ASSERT_TRUE(e.client && e.server);
    EXPECT_EQ(e.client->Keys().relays_length, c.relays);
    EXPECT_EQ(e.server->Keys().relays_length, c.relays);
    auto ex = Connect(e.client, e.server);
    ExpectEcho(ex);
    // In 1-RTT a granted ticket is not kept.
    EXPECT_FALSE(e.client->HasTicket());
    // Make builds a new server for each case, so the one handshake just run accounts for the one
    // session.
    EXPECT_EQ(e.server->Sessions()->Size(), 1u);
  }
}

TEST(Handshake, HelloIsSentInTheDrawnPieces) {
  // One X25519 key, P = 200 + 50: the first piece is 1266 + 32 + 200, the second 50.
  auto e = Make(MakeSettings("native", "1rtt", "0", {X25519Key()}, "100-200-200.100-1-1.100-50-50"));
  ASSERT_TRUE(e.client && e.server);
  auto ex = Connect(e.client, e.server, 10);
  ExpectEcho(ex, 10);
  // Each p is 100 and each min equals its max, so the draw is fixed at 200 bytes, 1 ms and 50
  // bytes, and the write sizes can be checked exactly.
  ASSERT_EQ(ex.handshake_writes, 2u);
  EXPECT_EQ(ex.writes[0].size(), 1498u);
  EXPECT_EQ(ex.writes[1].size(), 50u);
  EXPECT_EQ(e.server->Sessions(), nullptr);
}

TEST(Handshake, ZeroRttSendsItsShortHelloWithTheFirstRecord) {
  for (std::string mode : {"native", "random"}) {
    SCOPED_TRACE(mode);
    auto e = Make(MakeSettings(mode, "0rtt", "300-600", {MlkemKey(), X25519Key()}));
    ASSERT_TRUE(e.client && e.server);
    EXPECT_FALSE(e.client->HasTicket());
    auto first = Connect(e.client, e.server);
    ExpectEcho(first);
    EXPECT_GT(first.handshake_writes, 0u);
    EXPECT_TRUE(e.client->HasTicket());

    auto second = Connect(e.client, e.server, 100);
    ExpectEcho(second, 100);
    // With a ticket the handshake itself writes nothing; the hello is held back until the client's
    // first Write.
    EXPECT_EQ(second.handshake_writes, 0u);
    ASSERT_GE(second.writes.size(), 1u);
    // 1152 is the relay block of this chain (1088 + 32 + 32) and 100 the payload. The sum matches
    // only if the hello and the first record leave in a single write.
    EXPECT_EQ(second.writes[0].size(), 1152u + 66 + 5 + 100 + 16);
    EXPECT_TRUE(e.client->HasTicket());
  }
}

// The raw bytes a 0-RTT client sends with its first record.
std::string ZeroRttBytes(const Ends& e) {
  // The client must already hold a ticket from an earlier Connect, otherwise the first write would
  // belong to a 1-RTT hello. The server accepts the hello here, which uses it up.
  auto ex = Connect(e.client, e.server, 10);
  EXPECT_TRUE(ex.server);
  return ex.writes.empty() ? "" : ex.writes[0];
}

TEST(Handshake, ReplayedZeroRttHelloIsRefused) {
  auto e = Make(MakeSettings("xorpub", "0rtt", "600s", {X25519Key()}));
  ExpectEcho(Connect(e.client, e.server));
  std::string hello = ZeroRttBytes(e);
  ASSERT_FALSE(hello.empty());
  // The server has already taken these bytes once inside ZeroRttBytes, so this is their second
  // arrival, on a new connection.
  auto replay = SendRaw(e.server, hello);
  ASSERT_FALSE(replay.server);
  EXPECT_EQ(replay.server.error().Message(), "replay detected");
  EXPECT_EQ(replay.answer, "");
}

TEST(Handshake, UnknownTicketGetsRandomBytesAndTheClientStartsOver) {
  auto keys = std::vector<KeyText>{X25519Key()};
  auto s = MakeSettings("random", "0rtt", "600s", keys);
  auto e = Make(s);
  ExpectEcho(Connect(e.client, e.server));
  ASSERT_TRUE(e.client->HasTicket());
  // A server with the same keys that never issued the ticket.
  auto other = *NewServer(s.server);
  auto ex = Connect(e.client, other);
  ASSERT_FALSE(ex.server);
  EXPECT_EQ(ex.server.error().Message(), "expired ticket");
  // The 0-RTT client finishes its handshake without waiting for the server, so the refusal first
  // shows in its read. That failure also drops the ticket, which lets the next connection start
  // over.
  EXPECT_EQ(ex.client_read_error, "new handshake needed");
  EXPECT_FALSE(e.client->HasTicket());
  // The next connection runs 1-RTT again and succeeds.
  ExpectEcho(Connect(e.client, other));

  // The answer's size varies from call to call, so the bounds are checked over several draws. It
  // must not decode as a record header, or the client could take the random bytes for data.
  for (int i = 0; i < 20; ++i) {
    auto answer = UnknownTicketAnswer();
    EXPECT_GE(answer.size(), 1279u);
    EXPECT_LT(answer.size(), 2279u);
    EXPECT_FALSE(DecodeHeader(answer));
  }
}

TEST(Handshake, InvalidHeaderKeepsATicketNewerThanTheConnection) {
  auto e = Make(MakeSettings("native", "0rtt", "600s", {X25519Key()}));
  ExpectEcho(Connect(e.client, e.server));
  ASSERT_TRUE(e.client->HasTicket());
  // A 0-RTT connection built on an older ticket (another forward-secret key) meets random bytes.
  auto c = Keyed(std::make_shared<net::testconn::ScriptConn>(std::deque<std::string>{std::string(100, 'r')}), true);
  // The link to the client gives the failing read a ticket it could drop. The one held there comes
  // from another handshake, so it has to survive.
  c->Client = e.client;
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(10);
    auto n = co_await c->Read(b);
    // A plain ASSERT expands to a return statement, which a coroutine does not allow.
    CO_ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), "new handshake needed");
  });
  EXPECT_TRUE(e.client->HasTicket());
}

TEST(Handshake, ZeroRttIsRefusedWithoutLifetime) {
  auto keys = std::vector<KeyText>{X25519Key()};
  auto e = Make(MakeSettings("native", "0rtt", "600s", keys));
  ExpectEcho(Connect(e.client, e.server));
  // The keys are the same, so this server can open the relay block; only the lifetime differs, and
  // the refusal must come from that.
  auto no_tickets = *NewServer(MakeSettings("native", "0rtt", "0", keys).server);
  EXPECT_EQ(no_tickets->Sessions(), nullptr);
  auto ex = Connect(e.client, no_tickets);
  ASSERT_FALSE(ex.server);
  EXPECT_EQ(ex.server.error().Message(), "0-RTT is not allowed");
}

TEST(Handshake, ChaChaClientIsLearntByTrial) {
  auto e = Make(MakeSettings("random", "1rtt", "0", {X25519Key()}));
  // Sets the cipher directly, since the settings text has no field for it. The server gets no hint
  // besides the hello and must still end up with the same choice.
  e.client->UseAES = false;
  auto ex = Connect(e.client, e.server);
  ExpectEcho(ex);
  EXPECT_FALSE(ex.server_aes);
  EXPECT_FALSE(ex.client_aes);
}

TEST(Handshake, MismatchedModesFail) {
  auto keys = std::vector<KeyText>{X25519Key(), MlkemKey()};
  auto c = *NewClient(MakeSettings("xorpub", "1rtt", "0", keys).client);
  auto s = *NewServer(MakeSettings("native", "1rtt", "0", keys).server);
  auto ex = Connect(c, s);
  // No error text is compared because it can vary: the server reads the masked X25519 key as it
  // stands, so it may find the top bit set, or get another secret and then a wrong hash for the
  // next key.
  EXPECT_FALSE(ex.server);
  EXPECT_FALSE(ex.client);
}

// A hand-made hello whose first length field says `len`, sealed correctly.
std::string HelloWithLength(const ServerInstancePtr& s, size_t len) {
  // The layout is a 16-byte IV, the relay block, then the 2-byte length with its 16-byte tag.
  std::vector<std::byte> hello(16 + s->Keys().relays_length + 18);
  RandomBytes(std::span(hello).first(16));
  // A view of the hello's own first bytes, so they have to be drawn before BuildRelays and NewAEAD
  // use them.
  std::span<const std::byte, 16> iv(hello.data(), 16);
  auto chain = BuildRelays(s->Keys(), s->XorMode(), iv, std::span(hello).subspan(16, s->Keys().relays_length));
  EXPECT_TRUE(chain);
  auto aead = NewAEAD(iv, *chain, true);
  std::byte* p = hello.data() + 16 + s->Keys().relays_length;
  p[0] = std::byte(len >> 8), p[1] = std::byte(len);
  // Seals in place: the 2 length bytes become 18 with the tag, which fills the buffer to its end.
  aead->Seal(std::span(p, 2), p, {});
  return AsString(hello);
}

TEST(Handshake, FirstLengthFieldIsChecked) {
  auto s = *NewServer(MakeSettings("native", "0rtt", "600s", {X25519Key()}).server);
  // 31 and 33 lie on either side of 32, which is left out; 1231 is one below the 1232 tried
  // afterwards.
  for (size_t len : {31, 33, 1231}) {
    auto out = SendRaw(s, HelloWithLength(s, len));
    ASSERT_FALSE(out.server);
    EXPECT_EQ(out.server.error().Message(), "too short length") << len;
  }
  // 1232 passes the check and waits for the sealed keys, which never come.
  auto out = SendRaw(s, HelloWithLength(s, 1232));
  ASSERT_FALSE(out.server);
  // SendRaw closes its write side after the bytes, so the server's wait ends in EOF instead of
  // hanging.
  EXPECT_EQ(out.server.error().Message(), "EOF");
}

TEST(Handshake, UnauthenticatedHelloGetsNoAnswerAndIsKeptForFallback) {
  auto s = *NewServer(MakeSettings("native", "1rtt", "0", {X25519Key()}).server);
  // The size of IV, one X25519 relay and sealed length. The relay step accepts almost any 32
  // bytes, so the failure comes only when the sealed length is opened.
  std::string garbage(16 + 32 + 18, 'g');
  garbage[16 + 31] = 0;  // a public key with the top bit clear
  auto fb = std::make_shared<FallbackBuffer>();
  Result<CommonConnPtr> r = Fail(Error(""));
  std::string answer;
  testing::RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    (void)co_await a->Write(AsBytes(garbage + "more"));
    (void)a->CloseWrite();
    r = co_await s->Handshake(b, fb);
    (void)b->Close();
    answer = co_await net::testconn::ReadAll(*a);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cipher: message authentication failed");
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(fb->Active);
  // Just the 66 bytes the handshake consumed are kept; the trailing "more" is not among them.
  EXPECT_EQ(AsString(fb->Bytes), garbage);
}

TEST(Handshake, TopBitOfTheX25519KeyIsChecked) {
  auto s = *NewServer(MakeSettings("native", "1rtt", "0", {X25519Key()}).server);
  std::string hello(16 + 32 + 18, 'g');
  // Offset 47 is the last byte of the X25519 key that follows the IV, and 0x80 sets its top bit
  // alone. OpenRelays stops there, before any key agreement.
  hello[16 + 31] = char(0x80);
  auto out = SendRaw(s, hello);
  ASSERT_FALSE(out.server);
  EXPECT_EQ(out.server.error().Message(),
            "the highest bit of the last byte of the peer-sent X25519 public key is not 0");
}

TEST(Handshake, ForgedServerReplyEndsTheClientHandshake) {
  auto c = *NewClient(MakeSettings("native", "1rtt", "0", {X25519Key()}).client);
  Result<CommonConnPtr> r = Fail(Error(""));
  testing::RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    (void)co_await b->Write(AsBytes(std::string(2000, 'x')));
    // The forged reply is already queued on the socket, so the client finds it after its hello and
    // no server task has to run.
    r = co_await c->Handshake(a);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cipher: message authentication failed");
}

TEST(Handshake, UninitializedInstancesRefuse) {
  auto c = std::make_shared<ClientInstance>();
  auto s = std::make_shared<ServerInstance>();
  testing::RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    // The two handshakes run one after the other, which can end only because neither waits for its
    // peer.
    auto rc = co_await c->Handshake(a);
    auto rs = co_await s->Handshake(b);
    CO_ASSERT_FALSE(rc || rs);
    EXPECT_EQ(rc.error().Message(), "uninitialized");
    EXPECT_EQ(rs.error().Message(), "uninitialized");
  });
}

TEST(Handshake, TicketsCarryTheirLifetime) {
  struct Case {
    int64_t lifetime;
    size_t carried;
  } cases[] = {{594, 594}, {0, 0}, {65535, 65535}, {65536 + 7, 7}, {-5, 0}};
  for (const auto& c : cases) {
    auto t = NewTicket(c.lifetime);
    // The first two bytes hold the lifetime in big-endian order, cut to 16 bits: 65543 leaves 7. A
    // negative lifetime is carried as 0, not as its wrapped value, so -5 does not become 65531.
    EXPECT_EQ(size_t(uint8_t(t[0])) << 8 | uint8_t(t[1]), c.carried) << c.lifetime;
  }
  // A range with a negative upper bound draws lifetimes below 0.
  auto s = *NewServer(MakeSettings("native", "0rtt", "5--60", {X25519Key()}).server);
  EXPECT_EQ(s->SecondsTo(), -60);
  bool negative = false;
  // Lifetimes are random, so it draws up to 200 times and stops at the first negative one.
  for (int i = 0; i < 200 && !negative; ++i) negative = s->Lifetime() < 0;
  EXPECT_TRUE(negative);
}

TEST(Handshake, TicketLifetimesFollowTheSetting) {
  auto key = X25519Key();
  struct Case {
    std::string life;
    // Both bounds are inclusive here. The range 300-600 may reach 599, one below its upper end,
    // while "600s" may reach 594.
    int64_t lo, hi;
  } cases[] = {{"600s", 300, 594}, {"300-600", 300, 599}, {"0", 0, 0}};
  for (const auto& c : cases) {
    auto s = *NewServer(MakeSettings("native", "0rtt", c.life, {key}).server);
    for (int i = 0; i < 200; ++i) {
      auto l = s->Lifetime();
      EXPECT_GE(l, c.lo) << c.life;
      EXPECT_LE(l, c.hi) << c.life;
    }
  }
}

}  // namespace
}  // namespace zelk::vless::encryption
