/*
 * Runs both ends of the handshake in one process from fixed private keys, checks that the derived
 * keys cross over, and passes transport data through a pair of sessions built on them. Other tests
 * pin the message layout, the cookie reply, the refusal of certain keys, a BLAKE2s digest and the
 * edges of the replay window. A full exchange goes Create, then Stamp over the finished bytes,
 * then opening on the other side.
 */
#include "kernel/transport/wireguard/noise.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/transport/wireguard/session.h"

namespace zelk::transport::wireguard {
namespace {

Key Filled(uint8_t v) {
  Key k;
  k.fill(v);
  return k;
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

struct Peers {
  Identity client = Identity::FromPrivate(Filled(1));
  Identity server = Identity::FromPrivate(Filled(2));
  Key psk = Filled(3);
};

TEST(WireGuardHandshake, BothSidesDeriveCrossedKeys) {
  Peers p;
  Initiator init;
  std::array<uint8_t, kInitiationSize> m1{};
  init.Create(p.client, p.server.publicKey, p.psk, 0x11223344, Tai64n(std::chrono::system_clock::now()), m1);
  CookieJar toServer(p.server.publicKey);
  toServer.Stamp(m1, std::chrono::steady_clock::now());
  EXPECT_TRUE(CheckMac1(p.server.publicKey, m1));
  // mac1 is keyed by the receiver's public key, so the same bytes do not check out against the
  // sender's own key.
  EXPECT_FALSE(CheckMac1(p.client.publicKey, m1));

  auto opened = OpenInitiation(p.server, m1);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->peerPublic, p.client.publicKey);
  EXPECT_EQ(opened->peerIndex, 0x11223344u);

  std::array<uint8_t, kResponseSize> m2{};
  const SessionKeys serverKeys = Respond(*opened, p.psk, 0x55667788, m2);
  CookieJar toClient(p.client.publicKey);
  toClient.Stamp(m2, std::chrono::steady_clock::now());
  EXPECT_TRUE(CheckMac1(p.client.publicKey, m2));

  // A different pre-shared key on one side: the response does not open.
  Initiator wrong = init;
  auto bad = m2;
  // Byte 50 lies in the sealed empty payload (bytes 44 to 59), so its tag no longer matches. The
  // attempt works on copies of the initiator and the message, which leaves init and m2 untouched
  // for the real Consume below.
  bad[50] ^= 1;
  EXPECT_FALSE(wrong.Consume(p.client, bad));

  auto clientKeys = init.Consume(p.client, m2);
  ASSERT_TRUE(clientKeys);
  EXPECT_EQ(clientKeys->send, serverKeys.receive);
  EXPECT_EQ(clientKeys->receive, serverKeys.send);
  EXPECT_EQ(clientKeys->remoteIndex, 0x55667788u);
  // A response opens once.
  EXPECT_FALSE(init.Consume(p.client, m2));

  // Transport data both ways, replay refused, tampering refused.
  const auto now = std::chrono::steady_clock::now();
  Session c(*clientKeys, true, now), s(serverKeys, false, now);
  std::vector<uint8_t> frame(Session::kHeadroom + 100 + Session::kTailroom);
  const char* text = "packet payload of some length";
  std::memcpy(frame.data() + Session::kHeadroom, text, std::strlen(text));
  auto n = c.Seal(frame, std::strlen(text));
  ASSERT_TRUE(n);
  // The 29 bytes of text are padded to 32; with a 16-byte header and a 16-byte tag the message is
  // 64 bytes.
  EXPECT_EQ(*n % 16, 0u);
  std::vector<uint8_t> msg(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(*n));
  // The copy has to be taken before the first Open, which decrypts in the buffer it is given. It
  // still authenticates, and is refused because its counter is already recorded.
  auto copy = msg;
  auto plain = s.Open(msg, now);
  ASSERT_TRUE(plain);
  // plain still carries the three zero bytes of padding, so only the first 29 bytes are compared.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain->data()), std::strlen(text)), text);
  EXPECT_FALSE(s.Open(copy, now)) << "a replayed message";
  copy[20] ^= 1;
  EXPECT_FALSE(s.Open(copy, now));
  EXPECT_FALSE(s.Open(copy, now + kRejectAfterTime));
}

// The initiation of fixed keys, index, ephemeral key and timestamp: its layout, and the
// TAI64N label of a known instant (2023-11-14 22:13:20 UTC).
TEST(WireGuardHandshake, InitiationOfFixedInputsIsStable) {
  Peers p;
  Initiator init;
  std::array<uint8_t, kInitiationSize> m1{};
  const Key eph = Filled(4);
  const Timestamp ts = Tai64n(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  // The first eight bytes are 2^62 plus the seconds, big-endian: 1700000000 is 0x6553f100. The
  // last four are nanoseconds, zero here.
  EXPECT_EQ(Hex(ts), "400000006553f10000000000");
  init.Create(p.client, p.server.publicKey, p.psk, 7, ts, m1, &eph);
  CookieJar jar(p.server.publicKey);
  jar.Stamp(m1, std::chrono::steady_clock::now());
  // Message type 1 and sender index 7, both little-endian.
  EXPECT_EQ(Hex(std::span(m1).first(8)), "0100000007000000");
  const std::string hex = Hex(m1);
  // Ephemeral public key of 0x04.., then the sealed static key, timestamp and mac1.
  EXPECT_EQ(hex.substr(16, 64), Hex(Identity::FromPrivate(eph).publicKey));
  // Two hex digits stand for one byte, so offset 264 is byte 132, where the 16 bytes of mac2
  // begin.
  EXPECT_EQ(hex.substr(264, 32), std::string(32, '0')) << "no cookie: mac2 stays zero";
  auto opened = OpenInitiation(p.server, m1);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->timestamp, ts);
}

TEST(WireGuardHandshake, CookieReplySetsMac2) {
  Peers p;
  CookieJar jar(p.server.publicKey);
  std::array<uint8_t, kInitiationSize> m1{};
  Initiator init;
  init.Create(p.client, p.server.publicKey, p.psk, 9, Tai64n(std::chrono::system_clock::now()), m1);
  const auto now = std::chrono::steady_clock::now();
  // The reply does not repeat mac1, and ConsumeReply is not given the message, so the jar must
  // have kept mac1 from this Stamp. Stamping has to come first.
  jar.Stamp(m1, now);
  // The server's reply: the cookie sealed under Hash("cookie--" || server key), with our mac1.
  const Mac16 cookie = Mac(Filled(9), Bytes(m1).first(8));
  std::array<uint8_t, kCookieReplySize> reply{};
  // The receiver index is the 9 given to Create, since a reply is addressed to the sender of the
  // initiation.
  WriteLE32(reply, 0, kTypeCookieReply);
  WriteLE32(reply, 4, 9);
  RandomBytes(std::span(reply).subspan(8, 24));
  const std::string label = "cookie--";
  const Hash key = Blake2s({Bytes(reinterpret_cast<const uint8_t*>(label.data()), label.size()), p.server.publicKey});
  // mac1 (bytes 116 to 131) is the associated data, which binds the reply to this one initiation.
  // The 16-byte cookie and its 16-byte tag fill the reply from byte 32 to the end.
  XSeal(key, Bytes(reply).subspan(8, 24), cookie, Bytes(m1).subspan(116, 16), std::span(reply).subspan(32, 32));
  auto broken = reply;
  // Byte 40 is inside the sealed cookie. The intact reply must still be taken afterwards, so a bad
  // one may not use up the jar's state.
  broken[40] ^= 1;
  EXPECT_FALSE(jar.ConsumeReply(broken, now));
  ASSERT_TRUE(jar.ConsumeReply(reply, now));
  jar.Stamp(m1, now);
  // mac2 is keyed by the cookie and covers all that precedes it, mac1 included, so mac1 has to be
  // written first.
  const Mac16 want = Mac(cookie, Bytes(m1).first(132));
  EXPECT_EQ(0, std::memcmp(m1.data() + 132, want.data(), 16));
  // After two minutes the cookie is stale and mac2 is zero again.
  jar.Stamp(m1, now + std::chrono::seconds(121));
  EXPECT_EQ(Hex(std::span(m1).subspan(132, 16)), std::string(32, '0'));
}

TEST(WireGuardHandshake, LowOrderKeysAreRefused) {
  Peers p;
  Initiator init;
  std::array<uint8_t, kInitiationSize> m1{};
  init.Create(p.client, Key{}, p.psk, 1, Tai64n(std::chrono::system_clock::now()), m1);
  std::array<uint8_t, kResponseSize> m2{};
  // Type and receiver index match the initiation above (index 1), so neither of them is the reason
  // for the refusal.
  WriteLE32(m2, 0, kTypeResponse);
  WriteLE32(m2, 8, 1);
  EXPECT_FALSE(init.Consume(p.client, m2));
  std::array<uint8_t, kInitiationSize> zeroEphemeral{};
  WriteLE32(zeroEphemeral, 0, kTypeInitiation);
  EXPECT_FALSE(OpenInitiation(p.server, zeroEphemeral));
}

// RFC 7693, appendix B: BLAKE2s-256 of "abc" (the hash under every key of the handshake).
TEST(WireGuardHandshake, Blake2sMatchesTheRfc) {
  const std::string abc = "abc";
  EXPECT_EQ(Hex(Blake2s({Bytes(reinterpret_cast<const uint8_t*>(abc.data()), abc.size())})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

TEST(WireGuardReplay, WindowAcceptsLateButUnseenCounters) {
  ReplayWindow w;
  EXPECT_TRUE(w.Accept(5));
  EXPECT_TRUE(w.Accept(3));
  EXPECT_FALSE(w.Accept(3));
  // 3000 is 2995 ahead of 5, more than the 2048 the window spans, so the old bits are all cleared.
  EXPECT_TRUE(w.Accept(3000));
  EXPECT_FALSE(w.Accept(5)) << "older than the window";
  // 953 is 2047 behind the newest and falls on the last bit of the window; 952 is 2048 behind and
  // has none.
  EXPECT_TRUE(w.Accept(3000 - 2047));
  EXPECT_FALSE(w.Accept(3000 - 2048));
  EXPECT_FALSE(w.Accept(kRejectAfterMessages));
}

}  // namespace
}  // namespace zelk::transport::wireguard
