/*
 * Checks X-Wing decapsulation against a single stored vector, then against altered copies of its
 * ciphertext. Both tests rebuild the key from the vector's seed.
 */
#include "kernel/common/mlkem/xwing.h"

#include <gtest/gtest.h>

#include "kernel/common/mlkem/hash.h"
#include "kernel/common/testing/fixture_file.h"
#include "kernel/common/testing/tree_paths.h"

namespace zelk::mlkem {
namespace {

using testing::Hex;

// Throws unless the fixture holds exactly one case, so an empty file never reaches cases[0].
testing::FixtureCase Vector() {
  auto cases = testing::ReadFixtureFile(::zelk::testing::SourcePath("kernel/common/mlkem/testdata/xwing.txt"));
  if (cases.size() != 1) throw std::runtime_error("xwing fixture");
  return cases[0];
}

// The fixed-size span does not check the length, so the fixture's seed must have at least 32
// bytes.
XWingKey KeyOf(const testing::FixtureCase& c) {
  const auto seed = Hex(c.at("seed"));
  return XWingKey::FromSeed(std::span<const uint8_t, kXWingSeedSize>(seed.data(), kXWingSeedSize));
}

// Key expansion, the public key and the combined secret agree with an independent
// implementation.
TEST(XWing, MatchesIndependentVector) {
  const auto c = Vector();
  const XWingKey key = KeyOf(c);
  ASSERT_EQ(key.PublicKey().size(), kXWingPublicKeySize);
  std::array<uint8_t, 32> digest;
  // The fixture stores only a hash of the 1216-byte public key.
  detail::Sha3_256({key.PublicKey()}, digest);
  EXPECT_EQ(std::vector<uint8_t>(digest.begin(), digest.end()), Hex(c.at("pk_sha3")));
  auto ss = key.Decapsulate(Hex(c.at("ct")));
  ASSERT_TRUE(ss.has_value()) << ss.error().Message();
  EXPECT_EQ(std::vector<uint8_t>(ss->begin(), ss->end()), Hex(c.at("ss")));
}

// A changed X25519 share or ML-KEM ciphertext gives another secret; a wrong size or a
// low-order share is refused.
TEST(XWing, TamperedAndMalformedCiphertexts) {
  const auto c = Vector();
  const XWingKey key = KeyOf(c);
  const auto ct = Hex(c.at("ct"));
  const auto good = *key.Decapsulate(ct);
  // Index 5 lies in the ML-KEM part, and kCiphertextSize + 3 in the X25519 share. Both must still
  // decapsulate, but to a different secret.
  for (std::size_t at : {std::size_t{5}, kCiphertextSize + 3}) {
    auto changed = ct;
    changed[at] ^= 0x40;
    auto ss = key.Decapsulate(changed);
    ASSERT_TRUE(ss.has_value()) << at;
    EXPECT_NE(*ss, good) << at;
  }
  auto low_order = ct;
  // An all-zero share is a low-order point: the size is right, so only the X25519 step can refuse
  // it.
  std::fill(low_order.begin() + kCiphertextSize, low_order.end(), 0);
  for (const auto& bad : {std::vector<uint8_t>(ct.begin(), ct.end() - 1), low_order, std::vector<uint8_t>{}}) {
    auto ss = key.Decapsulate(bad);
    ASSERT_FALSE(ss.has_value());
    EXPECT_EQ(ss.error().Message(), "mlkem: invalid X-Wing ciphertext");
  }
}

}  // namespace
}  // namespace zelk::mlkem
