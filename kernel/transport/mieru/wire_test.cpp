// The mieru wire against values computed outside this package (Python's hashlib and hmac from
// the protocol's definitions): password hash, slot key, user hint and session keys; the
// metadata and handshake layouts byte by byte; the replay window.
#include <gtest/gtest.h>

#include "kernel/transport/mieru/handshake.h"
#include "kernel/transport/mieru/keys.h"
#include "kernel/transport/mieru/metadata.h"
#include "kernel/transport/mieru/replay.h"
#include "kernel/transport/mieru/server.h"

namespace zelk::mieru {
namespace {

// Takes any container whose elements convert to uint8_t, high half first: 0x4e becomes "4e".
template <class C>
std::string Hex(const C& c) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : c) {
    out.push_back(digits[static_cast<uint8_t>(b) >> 4]);
    out.push_back(digits[static_cast<uint8_t>(b) & 15]);
  }
  return out;
}

TEST(MieruKeys, MatchTheFixtures) {
  const auto hashed = HashPassword("pass word", "alice");
  EXPECT_EQ(Hex(hashed), "3465b56bb4db852a7cbc66b07a59c112768f54820e0e132696de929385818092");
  // The time is already a slot boundary, a multiple of 120, so no rounding is involved in this
  // value.
  const auto key = SlotKey(hashed, 1766000040);
  EXPECT_EQ(Hex(key), "896e5e0c59ea3b448d8ebece6e1e02c04ce07e897169eee6a377439c943571e8");
  std::array<uint8_t, 16> nonce16{};
  // Bytes 0 to 15 are all different, so a hint that took the wrong part of the nonce or read it
  // backwards would not match.
  for (int i = 0; i < 16; ++i) nonce16[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Hex(UserHint("alice", nonce16)), "4e3b9a70");
  const std::vector<uint8_t> shared(32, 7), clientSalt(16, 1), serverSalt(16, 2);
  // The two salts differ, so swapping them would change the result. The last argument, 16, is the
  // length of each key: 32 hex digits below.
  const auto keys = DeriveSessionKeys(shared, std::span(key).first(16), clientSalt, serverSalt, 2, 2, 16);
  EXPECT_EQ(Hex(keys.c2s), "100f61a6f68975298511caecc8c57919");
  EXPECT_EQ(Hex(keys.s2c), "dff7e990c1bf071e455cb7bb77cc7814");
}

// Slots are multiples of 120 seconds, and the midpoint goes up: 1766000099 is 59 seconds past a
// boundary and falls back, 1766000100 is 60 past and moves on.
TEST(MieruKeys, SlotsRoundToTheNearestTwoMinutes) {
  struct {
    int64_t t, slot;
  } cases[] = {{1766000040, 1766000040},
               {1766000099, 1766000040},
               {1766000100, 1766000160},
               {1766000159, 1766000160},
               {59, 0},
               {60, 120}};
  for (const auto& c : cases) EXPECT_EQ(RoundToSlot(c.t), c.slot) << c.t;
  // The nearest slot comes first, then the one before it, then the one after.
  const auto slots = CandidateSlots(1766000100);
  EXPECT_EQ(slots[0], 1766000160);
  EXPECT_EQ(slots[1], 1766000040);
  EXPECT_EQ(slots[2], 1766000280);
}

TEST(MieruMetadata, LayoutsAreBigEndianAtTheirOffsets) {
  // Nearly every byte has its own value, so a swapped field or a reversed byte order shows in the
  // hex string. After the type and a zero byte the fields follow in order, and seven zero bytes
  // fill the 32.
  Metadata data;
  data.type = ProtocolType::DataServerToClient;
  data.timestamp = 0x01020304;
  data.sessionID = 0x05060708;
  data.seq = 0x090a0b0c;
  data.unackSeq = 0x0d0e0f10;
  data.windowSize = 0x1112;
  data.fragment = 0x13;
  data.prefixLen = 0x14;
  data.payloadLen = 0x1516;
  data.suffixLen = 0x17;
  EXPECT_EQ(Hex(EncodeMetadata(data)),
            "0700010203040506070809"
            "0a0b0c0d0e0f10111213141516"
            "1700000000000000");
  // Session kinds use a shorter layout: after seq come the status at offset 14, the payload length
  // at 15 and 16 and the suffix length at 17. There is no place for a prefix length.
  Metadata open;
  open.type = ProtocolType::OpenSessionRequest;
  open.timestamp = 29433334;
  open.sessionID = 0xdeadbeef;
  open.seq = 1;
  open.statusCode = 2;
  open.payloadLen = 52;
  open.suffixLen = 9;
  const auto b = EncodeMetadata(open);
  EXPECT_EQ(Hex(b),
            "020001c11df6deadbeef0000000102003409"
            "0000000000000000000000000000");
  auto back = DecodeMetadata(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sessionID, 0xdeadbeefu);
  EXPECT_EQ(back->payloadLen, 52);
  EXPECT_EQ(back->suffixLen, 9);
  EXPECT_EQ(back->statusCode, 2);
  auto d = DecodeMetadata(EncodeMetadata(data));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->unackSeq, 0x0d0e0f10u);
  EXPECT_EQ(d->prefixLen, 0x14);
}

TEST(MieruMetadata, RefusesUnknownTypesAndOverlongPayloads) {
  std::array<uint8_t, kMetadataSize> b{};
  b[0] = 1;
  EXPECT_EQ(DecodeMetadata(b).error().Message(), "unknown mieru protocol type 1");
  b[0] = 12;
  EXPECT_EQ(DecodeMetadata(b).error().Message(), "unknown mieru protocol type 12");
  b[0] = 3;
  // The length is at offsets 15 and 16 for a session kind: 0x0401 is 1,025, one over the limit.
  b[15] = 0x04;
  b[16] = 0x01;  // 1,025
  EXPECT_EQ(DecodeMetadata(b).error().Message(), "session payload of 1025 bytes is over 1024");
  b = {};
  b[0] = 6;
  // Data kinds keep the length at offsets 22 and 23: 0x8001 is 32,769, again one over.
  b[22] = 0x80;
  b[23] = 0x01;
  EXPECT_EQ(DecodeMetadata(b).error().Message(), "data payload of 32769 bytes is over 32768");
}

TEST(MieruHandshake, PayloadLayoutsAndNegotiation) {
  HandshakeRequest req;
  req.suites = {Suite::Aes128Gcm, Suite::XChaCha20Poly1305};
  req.publicKey.fill(0xaa);
  req.salt.fill(0xbb);
  const auto enc = EncodeRequest(req);
  // One byte per suite is added to 51 fixed ones. The first five are the lowest and highest
  // version, the suite count of 2 and the two suites.
  ASSERT_EQ(enc.size(), 51u + 2);
  EXPECT_EQ(Hex(std::span(enc).first(5)), "0202020200");
  auto back = DecodeRequest(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->suites, req.suites);
  EXPECT_EQ(back->salt, req.salt);

  // Aes256Gcm was not offered, so the next entry wins, although the client named Aes128Gcm first.
  const std::vector<Suite> server = {Suite::Aes256Gcm, Suite::XChaCha20Poly1305, Suite::Aes128Gcm};
  auto r = Negotiate(req, server);
  EXPECT_EQ(r.status, HandshakeStatus::Ok);
  EXPECT_EQ(r.suite, Suite::XChaCha20Poly1305);  // the server's order decides
  EXPECT_EQ(r.version, 2);
  EXPECT_EQ(Negotiate(req, std::vector<Suite>{Suite::Aes256Gcm}).status, HandshakeStatus::NoCommonSuite);
  HandshakeRequest old = req;
  old.versionMin = old.versionMax = 1;
  EXPECT_EQ(Negotiate(old, server).status, HandshakeStatus::NoCommonVersion);
  HandshakeRequest newer = req;
  // A client that reaches up to version 5 still settles on 2, the highest both know.
  newer.versionMax = 5;
  EXPECT_EQ(Negotiate(newer, server).version, 2);

  HandshakeResponse resp;
  resp.status = HandshakeStatus::NoCommonSuite;
  // A refusal keeps the full 51 bytes: the status, then 50 zero bytes.
  EXPECT_EQ(Hex(EncodeResponse(resp)), "02" + std::string(100, '0'));
  EXPECT_EQ(DecodeResponse(std::vector<uint8_t>(50)).error().Message(), "mieru handshake response must be 51 bytes");
  EXPECT_EQ(DecodeRequest(std::vector<uint8_t>{2, 2, 0}).error().Message(), "invalid mieru suite count 0");
  std::vector<uint8_t> badSuite = enc;
  // Offset 3 is the first suite, after the two versions and the count.
  badSuite[3] = 9;
  EXPECT_EQ(DecodeRequest(badSuite).error().Message(), "unknown mieru suite 9");
  EXPECT_EQ(DecodeRequest(std::span(enc).first(40)).error().Message(), "mieru handshake request too short");
}

// The window runs from the accepted use: refused at 359 seconds, free again at 360. The refused
// attempt in between doesn't extend it.
TEST(MieruReplay, RepeatsInsideTheWindowAreRefused) {
  ReplayWindow w(std::chrono::seconds(360));
  const auto t0 = WallClock::time_point(std::chrono::seconds(1766000000));
  Nonce a{}, b{};
  b[0] = 1;
  EXPECT_TRUE(w.Accept(a, t0));
  EXPECT_FALSE(w.Accept(a, t0 + std::chrono::seconds(359)));
  EXPECT_TRUE(w.Accept(b, t0 + std::chrono::seconds(100)));
  // Once its window has passed a nonce is forgotten (its key is no longer accepted anyway).
  EXPECT_TRUE(w.Accept(a, t0 + std::chrono::seconds(360)));
  EXPECT_EQ(w.Size(), 2u);
}

TEST(MieruServer, PortBindings) {
  // Both ends of a range are included.
  EXPECT_EQ(*PortsOf({"7000-7002", "TCP"}), (std::vector<uint16_t>{7000, 7001, 7002}));
  EXPECT_EQ(*PortsOf({"8000", "TCP"}), (std::vector<uint16_t>{8000}));
  // Covers a missing port, both ends of the port range, a reversed range, a missing end, a
  // non-number and trailing text.
  for (const char* bad : {"", "0", "70000", "3000-2000", "7000-", "x", "10-20x"}) {
    auto r = PortsOf({bad, "TCP"});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), fmt::format("invalid port binding {:?}", std::string(bad)));
  }
}

}  // namespace
}  // namespace zelk::mieru
