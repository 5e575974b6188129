// The 8-round ChaCha pieces against published values and libsodium: the block function's
// keystream for the all-zero key and nonce, HChaCha at 20 rounds, and the extended-nonce
// AEAD as the composition of its parts.
#include <cstring>

#include <gtest/gtest.h>
#include <sodium.h>

#include "kernel/transport/shadowsocks/shadowaead/aead_evp.h"

namespace zelk::shadowaead {
namespace {

// Takes two digits at a time; an odd last digit is dropped, and characters that are not hex make
// std::stoi throw.
std::vector<std::byte> HexBytes8(std::string_view hex) {
  std::vector<std::byte> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::byte(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Splits 32 bytes into the little-endian words that the block functions expect, written out here
// rather than borrowed from the code under test.
void KeyWords8(const unsigned char kb[32], uint32_t key[8]) {
  for (int i = 0; i < 8; ++i)
    key[i] = uint32_t(kb[4 * i]) | uint32_t(kb[4 * i + 1]) << 8 | uint32_t(kb[4 * i + 2]) << 16 |
             uint32_t(kb[4 * i + 3]) << 24;
}

TEST(Chacha8, ZeroKeyBlockMatchesThePublishedKeystream) {
  // ChaCha8 keystream, all-zero 256-bit key and all-zero IV, first block.
  auto want = HexBytes8(
      "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
      "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42");
  uint32_t key[8] = {}, nonce[3] = {};
  std::byte got[64];
  // With key, counter and nonce all zero, only the constants and the rounds shape the block. All
  // 64 bytes are compared, so the final addition and the output byte order are covered too.
  ChachaBlock(key, 0, nonce, 8, got);
  EXPECT_EQ(std::vector<std::byte>(got, got + 64), want);
}

// libsodium offers HChaCha with 20 rounds only, so the comparison runs there. The round count is
// just a loop bound, so the state layout and the choice of output words are the same at 8.
TEST(Chacha8, HChachaAtTwentyRoundsMatchesLibsodium) {
  unsigned char kb[32], nb[16], want[32];
  for (int i = 0; i < 32; ++i) kb[i] = uint8_t(i * 7 + 3);
  for (int i = 0; i < 16; ++i) nb[i] = uint8_t(200 - i * 5);
  // The null last argument selects libsodium's default constants.
  crypto_core_hchacha20(want, nb, kb, nullptr);
  uint32_t key[8], out[8];
  KeyWords8(kb, key);
  HChacha(key, reinterpret_cast<const std::byte*>(nb), 20, out);
  unsigned char got[32];
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) got[4 * i + j] = uint8_t(out[i] >> (8 * j));
  EXPECT_EQ(std::memcmp(got, want, 32), 0);
}

TEST(Chacha8, ExtendedNonceIsHChacha8SubkeyThenChacha8) {
  std::vector<std::byte> key(32), nonce(24);
  for (int i = 0; i < 32; ++i) key[i] = std::byte(i + 1);
  for (int i = 0; i < 24; ++i) nonce[i] = std::byte(0xA0 + i);
  uint32_t kw[8], sub[8];
  KeyWords8(reinterpret_cast<const unsigned char*>(key.data()), kw);
  HChacha(kw, nonce.data(), 8, sub);
  std::vector<std::byte> subkey(32), short_nonce(12);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) subkey[4 * i + j] = std::byte(sub[i] >> (8 * j));
  // The 12-byte nonce is four zero bytes followed by nonce bytes 16 to 23, the part that did not
  // go into the subkey.
  std::memcpy(short_nonce.data() + 4, nonce.data() + 16, 8);

  // 100 bytes of data span two 64-byte blocks and do not end on a 16-byte boundary, so the step of
  // the counter and the Poly1305 padding are both exercised.
  std::vector<std::byte> a(100 + 16), b;
  for (size_t i = 0; i < 100; ++i) a[i] = std::byte(i);
  b = a;
  auto x = *NewAEAD(AeadKind::kXChacha8Poly1305, key);
  auto c = *NewAEAD(AeadKind::kChacha8Poly1305, subkey);
  EXPECT_EQ(x->NonceSize(), 24u);
  x->Seal(nonce, a);
  c->Seal(short_nonce, b);
  EXPECT_EQ(a, b);
  auto x20 = *NewAEAD(AeadKind::kXChacha20Poly1305, key);
  std::vector<std::byte> c20(116);
  for (size_t i = 0; i < 100; ++i) c20[i] = std::byte(i);
  x20->Seal(nonce, c20);
  // Same key, nonce and plaintext, yet the 20-round form must differ; equality would mean that the
  // 8-round kind had been wired to the wrong cipher.
  EXPECT_NE(a, c20);
  // Open decrypts in place, so it works on a copy and leaves the sealed record for the forgery
  // below.
  auto opened = a;
  EXPECT_TRUE(x->Open(nonce, opened));
  EXPECT_EQ(opened[99], std::byte{99});
  a[3] ^= std::byte{1};
  EXPECT_FALSE(x->Open(nonce, a));
}

}  // namespace
}  // namespace zelk::shadowaead
