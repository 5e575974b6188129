#include "kernel/component/tls/reality_auth.h"

#include <openssl/rand.h>

#include <set>

#include <gtest/gtest.h>

#include "kernel/common/utils/hex.h"

namespace zelk::tlsclient::reality {
namespace {

// A ClientHello-shaped message: header, version, random, a 32-byte session id, then a tail.
std::vector<uint8_t> Message() {
  std::vector<uint8_t> m(100, 0x33);
  m[0] = 1;
  m[kSessionIDOffset - 1] = 32;
  RAND_bytes(m.data() + 6, 32);
  return m;
}

Random RandomOf(const std::vector<uint8_t>& m) { return Random(m.data() + 6, 32); }

TEST(RealityAuth, PlaintextCarriesVersionTimeAndPaddedShortID) {
  const std::array<uint8_t, 8> shortID = {0xa1, 0xb2, 0, 0, 0, 0, 0, 0};
  auto p = SessionIDPlaintext(0x0102030405ull, shortID);
  const std::array<uint8_t, 16> want = {1, 8, 2, 0x01, 0x02, 0x03, 0x04, 0x05, 0xa1, 0xb2, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(p, want);
}

TEST(RealityAuth, SealedIDOpensOnlyUnchanged) {
  const std::array<uint8_t, 8> shortID{};
  std::vector<uint8_t> secret(32, 7);
  auto m = Message();
  auto key = DeriveAuthKey(secret, RandomOf(m));
  ASSERT_TRUE(key);
  const auto plain = SessionIDPlaintext(1700000000, shortID);
  ASSERT_TRUE(SealSessionID(*key, m, plain));
  auto opened = OpenSessionID(*key, m);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
  // Any changed byte of the hello, inside the session id or not, fails the opening.
  for (size_t i : {size_t{5}, size_t{20}, kSessionIDOffset, kSessionIDOffset + 31, m.size() - 1}) {
    auto bad = m;
    bad[i] ^= 1;
    EXPECT_FALSE(OpenSessionID(*key, bad)) << i;
  }
  auto otherKey = *key;
  otherKey[0] ^= 1;
  EXPECT_FALSE(OpenSessionID(otherKey, m));
}

TEST(RealityAuth, SameSecondDifferentRandomGivesDifferentIDs) {
  std::set<std::vector<uint8_t>> ids;
  std::vector<uint8_t> secret(32, 9);
  for (int i = 0; i < 20; ++i) {
    auto m = Message();
    auto key = DeriveAuthKey(secret, RandomOf(m));
    ASSERT_TRUE(key);
    ASSERT_TRUE(SealSessionID(*key, m, SessionIDPlaintext(1700000000, std::array<uint8_t, 8>{})));
    ids.emplace(m.begin() + kSessionIDOffset, m.begin() + kSessionIDOffset + kSessionIDSize);
  }
  EXPECT_EQ(ids.size(), 20u);
}

TEST(RealityAuth, HelloWithoutFullSessionIDIsRefused) {
  auto m = Message();
  m[kSessionIDOffset - 1] = 0;
  AuthKey key{};
  EXPECT_FALSE(SealSessionID(key, m, SessionIDPlaintext(0, std::array<uint8_t, 8>{})));
  EXPECT_FALSE(OpenSessionID(key, std::vector<uint8_t>(20, 1)));
}

// HKDF-SHA256 with the first 20 random bytes as salt and "REALITY" as info, as Python's
// cryptography package derives it.
TEST(RealityAuth, AuthKeyIsHKDFOfTheSecret) {
  std::array<uint8_t, 32> random{};
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i);
  random[25] = 0xff;  // past the salt: no influence
  auto key = DeriveAuthKey(std::vector<uint8_t>(32, 7), random);
  ASSERT_TRUE(key);
  EXPECT_EQ(utils::EncodeHex(*key), "7dc69c0364bb6d0f3ccdae822f39584ff10268e703fba3646bde5efd2a779015");
}

// HMAC-SHA512 of 32 zero bytes under 32 zero bytes, as Python's hmac module gives it.
TEST(RealityAuth, CertificateMarkIsHMACSHA512) {
  AuthKey key{};
  std::array<uint8_t, 32> pub{};
  EXPECT_EQ(utils::EncodeHex(CertificateMark(key, pub)),
            "bae46cebebbb90409abc5acf7ac21fdb339c01ce15192c52fb9e8aa11a8de9a4"
            "ea15a045f2be245fbb98916a9ae81b353e33b9c42a55380c5158241daeb3c6dd");
}

}  // namespace
}  // namespace zelk::tlsclient::reality
