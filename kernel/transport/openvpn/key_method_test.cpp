// Key method 2 records, the options string and peer info the server sees, and the key
// derivation's layout.
#include "kernel/transport/openvpn/key_method.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zelk::transport::openvpn {
namespace {

// Builds a server record by hand: 4 zero prefix bytes, the method byte, two 32-byte randoms (4 + 1
// + 64 = 69), then the strings. trailing adds the three empty strings that may follow the options.
Bytes ServerRecord(std::string_view options, bool trailing) {
  Bytes b(69, 0);
  // Only the low half of this byte can be the method, since 0x12 has to pass as method 2.
  b[4] = 0x12;
  const auto put = [&](std::string_view s) {
    // The length counts the closing NUL, so "opts" becomes 0, 5, four letters, 0. An empty string
    // is a bare zero length with no NUL.
    const size_t n = s.empty() ? 0 : s.size() + 1;
    b.push_back(static_cast<uint8_t>(n >> 8));
    b.push_back(static_cast<uint8_t>(n));
    b.insert(b.end(), s.begin(), s.end());
    if (n) b.push_back(0);
  };
  put(options);
  if (trailing) put(""), put(""), put("");
  return b;
}

TEST(OpenVPNKeyMethod, ClientRecordLayout) {
  auto r = NewClientKeyMethod2Record("", "", "", "");
  ASSERT_TRUE(r);
  const Bytes b = r->MarshalClient();
  // The fixed part is 4 + 1 + 48 + 32 + 32 = 117 bytes, as the client also sends its pre-master
  // secret. The 8 bytes after it are four empty strings of 2 length bytes each.
  ASSERT_EQ(b.size(), 117u + 8u);
  EXPECT_EQ(b[4], 2);
  EXPECT_EQ(Bytes(b.end() - 8, b.end()), Bytes(8, 0));
  r->Options = "V";
  const Bytes v = r->MarshalClient();
  EXPECT_EQ(Bytes(v.begin() + 117, v.begin() + 121), (Bytes{0, 2, 'V', 0}));
}

TEST(OpenVPNKeyMethod, ServerRecordEdges) {
  // 68 bytes is one short of the fixed part.
  EXPECT_EQ(ParseServerKeyMethod2RecordConsumed(Bytes(68, 0)).error().Message(), "key method 2 packet too short");
  Bytes bad = ServerRecord("opts", true);
  bad[0] = 1;
  EXPECT_EQ(ParseServerKeyMethod2RecordConsumed(bad).error().Message(), "invalid key method 2 prefix");
  bad = ServerRecord("opts", true);
  bad[4] = 1;
  EXPECT_EQ(ParseServerKeyMethod2RecordConsumed(bad).error().Message(), "unsupported key method 1");

  // Ended after its options and followed at once by a push reply.
  Bytes early = ServerRecord("opts", false);
  // 69 + 7 = 76, taken before the push reply is appended: the parser must leave the reply's bytes
  // unconsumed.
  const size_t end = early.size();
  const std::string push = "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0";
  early.insert(early.end(), push.begin(), push.end());
  auto r = ParseServerKeyMethod2RecordConsumed(early);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->first.Options, "opts");
  EXPECT_EQ(r->second, end);
  EXPECT_FALSE(RecordComplete(early).first);
  // The same bytes with nothing after them are ambiguous, since the trailing strings may still be
  // on their way; the parser must ask for more.
  auto more = ParseServerKeyMethod2RecordConsumed(ServerRecord("opts", false));
  ASSERT_FALSE(more);
  EXPECT_TRUE(NeedsMoreKM2Bytes(more.error()));

  const Bytes whole = ServerRecord("opts", true);
  EXPECT_EQ(RecordComplete(whole), std::make_pair(true, whole.size()));
}

TEST(OpenVPNKeyMethod, OptionsAndPeerInfo) {
  EXPECT_EQ(InstallScriptOptionsString("udp", "AES-192-GCM", "SHA256", ""),
            "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto UDPv4,cipher AES-192-GCM,auth SHA256,keysize 128,"
            "key-method 2,tls-client");
  EXPECT_EQ(InstallScriptOptionsString("tcp", "AES-256-GCM", "SHA1", "yes"),
            "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto TCPv4_CLIENT,comp-lzo,cipher AES-256-GCM,auth SHA1,"
            "keysize 256,key-method 2,tls-client");
  // The caller's IV_VER is kept but its IV_PROTO of 9 gives way to 22. The data ciphers are
  // upper-cased, joined by colons and used in place of the single cipher; the remaining entries
  // follow in key order.
  EXPECT_EQ(InstallScriptPeerInfo("AES-128-GCM", {"aes-256-gcm", "chacha20-poly1305"}, "",
                                  {{"IV_VER", "x"}, {"IV_PROTO", "9"}, {"IV_LZO", "1"}, {"A", "b"}}),
            "IV_VER=x\nIV_PROTO=22\nIV_CIPHERS=AES-256-GCM:CHACHA20-POLY1305\nA=b\nIV_LZO=1\n");
  // With no data ciphers the single cipher is the list. Compression writes IV_LZO itself, so the
  // caller's copy must not appear a second time.
  EXPECT_EQ(InstallScriptPeerInfo("AES-128-GCM", {}, "yes", {{"IV_LZO", "1"}}),
            "IV_VER=pardus-openvpn\nIV_PROTO=22\nIV_LZO=1\nIV_CIPHERS=AES-128-GCM\n");
}

// TLS 1.0's PRF as written out by hand (MD5 over the first half of the secret, SHA-1 over the
// second, the halves overlapping by one byte for an odd length), computed elsewhere.
TEST(OpenVPNKeyMethod, PRFMatchesTLS10) {
  Bytes seed(64), even(48), odd(47);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(100 + i);
  for (size_t i = 0; i < even.size(); ++i) even[i] = static_cast<uint8_t>(1 + i);
  for (size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<uint8_t>(7 + i);
  const auto hex = [](const Bytes& b) {
    std::string s;
    for (uint8_t c : b) s += fmt::format("{:02x}", c);
    return s;
  };
  // The seed goes in as pieces of 20 and 44 bytes, which must hash like the joined 64. The 48
  // bytes asked for end inside SHA-1's third 20-byte block, so the cut is covered too.
  const std::span<const uint8_t> first(seed.data(), 20), rest(seed.data() + 20, 44);
  EXPECT_EQ(hex(openvpnPRF(even, "OpenVPN master secret", {first, rest}, 48)),
            "1b76d0ae7bf1958439e755c892252be12c31c2836180f3dbec1486e71a20df604d94a8cf7f8651abc6ce64857283f716");
  EXPECT_EQ(hex(openvpnPRF(odd, "OpenVPN key expansion", {seed}, 80)),
            "f5cf4fff64d86ba24e9846d2929c698eed3f0ad6572132a153225162146067dedb2159d06bbd95fdb3915ab56559c407e69f2a79"
            "63a112a7847c1acb4ccc88d8a4b9e763e2f47cc14090f75e4bee43ff");
}

TEST(OpenVPNKeyMethod, DerivationLayout) {
  KeySource2 s;
  s.Client.PreMaster.fill(1);
  s.Client.Random1.fill(2);
  s.Server.Random2.fill(3);
  const SessionID a{1, 2, 3, 4, 5, 6, 7, 8}, b{8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(DeriveClientKeyMaterial(s, a, b, 20).error().Message(), "unsupported data cipher key length 20");
  auto k16 = *DeriveClientKeyMaterial(s, a, b, 16), k32 = *DeriveClientKeyMaterial(s, a, b, 32);
  // A shorter key is the front of the longer one, and the HMAC keys stay put: the key length
  // decides how much of a slot is used, not where the slots lie.
  EXPECT_EQ(k16.SendCipherKey, Bytes(k32.SendCipherKey.begin(), k32.SendCipherKey.begin() + 16));
  EXPECT_EQ(k16.SendHMACKey, k32.SendHMACKey);
  EXPECT_NE(k32.SendCipherKey, k32.RecvCipherKey);
  EXPECT_NE(DeriveClientKeyMaterial(s, b, a, 32)->SendCipherKey, k32.SendCipherKey);  // session ids are in the seed
}

}  // namespace
}  // namespace zelk::transport::openvpn
