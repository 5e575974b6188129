/*
 * Checks key derivation and exchange against published vectors, then the refusal of unusable peer
 * keys. The vector test derives Bob's public key first and feeds it to Alice's side of the
 * exchange.
 */
#include "kernel/common/x25519/x25519.h"

#include <gtest/gtest.h>

#include "kernel/common/testing/fixture_file.h"

namespace zelk::x25519 {
namespace {

// The copy has no bound of its own: the text must decode to at most 32 bytes, and a shorter one
// leaves trailing zeros.
Key K(const std::string& hex) {
  Key k{};
  auto b = testing::Hex(hex);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// RFC 7748 section 6.1.
TEST(X25519, AgreesWithTheRfcExample) {
  const Key alice = K("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob = K("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(PublicKey(alice), K("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(PublicKey(bob), K("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  const Key bob_pub = PublicKey(bob);
  auto shared = Shared(alice, bob_pub);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(*shared, K("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
}

TEST(X25519, RefusesLowOrderAndShortKeys) {
  const Key priv = GeneratePrivate();
  const Key zero{};
  EXPECT_FALSE(Shared(priv, zero).has_value());
  // One byte short, so the size check refuses it before any key is built.
  EXPECT_FALSE(Shared(priv, std::span<const uint8_t>(zero.data(), 31)).has_value());
}

}  // namespace
}  // namespace zelk::x25519
