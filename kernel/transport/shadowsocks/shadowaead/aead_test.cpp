// Sealing from the caller's bytes and opening into them: the same records as sealing and
// opening in place, for every AEAD, and a forged record still fails.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "kernel/transport/shadowsocks/shadowaead/aead_evp.h"

namespace zelk::shadowaead {
namespace {

struct Kind {
  const char* name;
  AeadKind kind;
  size_t key_size;
};

const Kind kKinds[] = {
    {"aes-128-gcm", AeadKind::kAesGcm, 16},
    {"aes-256-gcm", AeadKind::kAesGcm, 32},
    {"aes-128-ccm", AeadKind::kAesCcm, 16},
    {"chacha20-poly1305", AeadKind::kChacha20Poly1305, 32},
    {"xchacha20-poly1305", AeadKind::kXChacha20Poly1305, 32},
    {"chacha8-poly1305", AeadKind::kChacha8Poly1305, 32},
};

std::vector<std::byte> Bytes(size_t n, unsigned seed) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte((i * 31 + seed) & 0xFF);
  return v;
}

TEST(AeadOutOfPlace, SealFromAndOpenToMatchTheInPlaceForms) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto key = Bytes(k.key_size, 1);
    auto in_place = NewAEAD(k.kind, key), out_of_place = NewAEAD(k.kind, key);
    ASSERT_TRUE(in_place && out_of_place);
    auto nonce = Bytes((*in_place)->NonceSize(), 2);
    for (size_t n : {size_t{0}, size_t{1}, size_t{16383}}) {
      SCOPED_TRACE(n);
      auto plain = Bytes(n, unsigned(n));
      std::vector<std::byte> a(n + kTagSize), b(n + kTagSize);
      std::copy(plain.begin(), plain.end(), a.begin());
      (*in_place)->Seal(nonce, a);
      (*out_of_place)->SealFrom(nonce, plain, b);
      EXPECT_EQ(a, b) << n << " bytes";

      // Each direction owns its AEAD: the records open under an opening one.
      auto opener = NewAEAD(k.kind, key), in_place_opener = NewAEAD(k.kind, key);
      ASSERT_TRUE(opener && in_place_opener);
      const auto sealed = b;
      std::vector<std::byte> opened(n, std::byte{0x77});
      EXPECT_TRUE((*opener)->OpenTo(nonce, b, opened));
      EXPECT_EQ(opened, plain);
      EXPECT_TRUE((*in_place_opener)->Open(nonce, a));
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), a.begin()));

      // A flipped tag bit, and a flipped data bit where there is data.
      for (size_t at : {n, n / 2}) {
        if (at == n / 2 && n == 0) continue;
        auto forged = sealed;
        forged[at] ^= std::byte{0x01};
        EXPECT_FALSE((*opener)->OpenTo(nonce, forged, opened)) << "flipped byte " << at;
      }
      auto again = sealed;
      EXPECT_TRUE((*opener)->OpenTo(nonce, again, opened));
      EXPECT_EQ(opened, plain);
    }
  }
}

}  // namespace
}  // namespace zelk::shadowaead
