// Every method object as the Shadowsocks streams and packets use it: subkeys per salt, records
// sealed and opened in place under the method's nonce, and forged, truncated or misplaced
// records refused.
#include <gtest/gtest.h>

#include "kernel/transport/shadowsocks/core/aead/aead.h"

namespace zelk::shadowsocks::core::aead {
namespace {

struct MethodCase {
  const char* name;
  Result<shadowaead::CipherPtr> (*make)(std::span<const std::byte>);
  size_t key_size, nonce_size;
};

// Expected sizes for each method name. Functions that accept several key sizes appear once for
// each, so every size runs through the tests.
const MethodCase kMethods[] = {
    {"rabbit128-poly1305", Rabbit128Poly1305, 16, 8},
    {"aes-128-gcm-siv", AesGcmSiv, 16, 12},
    {"aes-256-gcm-siv", AesGcmSiv, 32, 12},
    {"aegis-128l", Aegis128L, 16, 16},
    {"aegis-256", Aegis256, 32, 32},
    {"aez-384", Aez384, 48, 16},
    {"deoxys-ii-256-128", DeoxysII256, 32, 15},
    {"lea-128-gcm", LeaGcm, 16, 12},
    {"lea-192-gcm", LeaGcm, 24, 12},
    {"lea-256-gcm", LeaGcm, 32, 12},
    {"ascon128", Ascon128, 16, 16},
    {"ascon128a", Ascon128a, 16, 16},
};

// Repeatable bytes that differ by seed: byte i is (31 * i + seed) mod 256.
std::vector<std::byte> Pattern(size_t n, int seed) {
  std::vector<std::byte> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = std::byte(i * 31 + size_t(seed));
  return b;
}

class Methods : public ::testing::TestWithParam<MethodCase> {};

TEST_P(Methods, RecordsRoundTripAndForgeriesFail) {
  const auto& m = GetParam();
  auto method = m.make(Pattern(m.key_size, 1));
  ASSERT_TRUE(method) << method.error().Message();
  EXPECT_EQ((*method)->KeySize(), m.key_size);
  // The salt is as long as the key but never under 16 bytes.
  EXPECT_EQ((*method)->SaltSize(), std::max<size_t>(m.key_size, 16));
  auto salt = Pattern((*method)->SaltSize(), 2);
  auto enc = (*method)->Encrypter(salt), dec = (*method)->Decrypter(salt);
  ASSERT_TRUE(enc && dec);
  EXPECT_EQ((*enc)->NonceSize(), m.nonce_size);
  std::vector<std::byte> nonce(m.nonce_size), other(m.nonce_size);
  // Differs from the all-zero nonce in one bit of the first byte.
  other[0] = std::byte{1};
  // Lengths just below, at and above 16, 32 and 64 bytes reach the partial-block paths; 0 leaves a
  // record that is only a tag.
  for (size_t n : {0, 1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1000, 16383}) {
    auto plain = Pattern(n, int(n));
    auto rec = plain;
    rec.resize(n + 16);
    (*enc)->Seal(nonce, rec);
    // An empty record has no body that could differ.
    if (n) EXPECT_NE(std::vector(rec.begin(), rec.begin() + long(n)), plain) << n;
    // Open works in place and may change the buffer even when it refuses, so each attempt starts
    // from a fresh copy of rec.
    auto copy = rec;
    ASSERT_TRUE((*dec)->Open(nonce, copy)) << n;
    EXPECT_EQ(std::vector(copy.begin(), copy.begin() + long(n)), plain) << n;
    copy = rec;
    EXPECT_FALSE((*dec)->Open(other, copy)) << n;
    copy = rec;
    copy.back() ^= std::byte{0x80};
    EXPECT_FALSE((*dec)->Open(nonce, copy)) << n;
    // Cutting the last byte shifts the border between body and tag by one, so the tag is read from
    // the wrong place.
    copy.assign(rec.begin(), rec.end() - 1);
    EXPECT_FALSE((*dec)->Open(nonce, copy)) << n;
  }
  // Every single-bit change of a sealed 2-byte length is refused.
  std::vector<std::byte> len_rec = {std::byte{0x3f}, std::byte{0xff}};
  len_rec.resize(18);
  (*enc)->Seal(nonce, len_rec);
  // 18 bytes give 144 flips, covering both the 2-byte body and the 16-byte tag.
  for (size_t bit = 0; bit < len_rec.size() * 8; ++bit) {
    auto f = len_rec;
    f[bit / 8] ^= std::byte(1u << (bit % 8));
    EXPECT_FALSE((*dec)->Open(nonce, f)) << bit;
  }
  // One byte shorter than a tag, so Open must refuse it before working out a body length.
  std::vector<std::byte> tiny(15);
  EXPECT_FALSE((*dec)->Open(nonce, tiny));
  // Another salt gives another subkey.
  auto enc2 = (*method)->Encrypter(Pattern((*method)->SaltSize(), 3));
  ASSERT_TRUE(enc2);
  // Same plaintext and nonce for both, so only the subkey can make the results differ.
  auto a = Pattern(48, 0), b = a;
  (*enc)->Seal(nonce, a);
  (*enc2)->Seal(nonce, b);
  EXPECT_NE(a, b);
}

TEST_P(Methods, WrongKeySizeFails) {
  const auto& m = GetParam();
  // One byte more than a valid size is 17, 25, 33 or 49, which no method accepts.
  auto bad = m.make(Pattern(m.key_size + 1, 0));
  ASSERT_FALSE(bad);
  // Only the prefix is checked, as the size named is the largest the method accepts and not always
  // key_size.
  EXPECT_TRUE(bad.error().Message().starts_with("key size error: need ")) << bad.error().Message();
}

INSTANTIATE_TEST_SUITE_P(All, Methods, ::testing::ValuesIn(kMethods), [](const auto& info) {
  std::string n = info.param.name;
  // GoogleTest allows only letters, digits and underscores in parameterized test names.
  for (auto& c : n)
    if (c == '-') c = '_';
  return n;
});

}  // namespace
}  // namespace zelk::shadowsocks::core::aead
