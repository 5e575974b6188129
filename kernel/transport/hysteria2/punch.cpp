/*
 * Builds and checks fixed-size datagrams whose tag covers the 21 bytes before it. Encode and
 * Verify compute that tag through one helper, so both ends agree on it, and LooksLikePunch guards
 * the two readers, which then index the datagram freely. Nothing is kept between calls.
 */
#include "kernel/transport/hysteria2/punch.h"

#include <sodium.h>

#include <algorithm>

namespace zelk::hysteria2::punch {

namespace {

constexpr std::array<uint8_t, 4> kMagic = {'z', 'k', 'r', 'p'};
// The tag's offset is also the length it covers: 4 + 1 + 16 = 21, and 21 + 16 gives kPacketSize,
// 37.
constexpr size_t kTagAt = 4 + 1 + 16;
constexpr size_t kTagSize = 16;

std::array<uint8_t, kTagSize> Tag(const uint8_t* head, const Key& key) {
  uint8_t mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, head, kTagAt);
  crypto_auth_hmacsha256_final(&st, mac);
  std::array<uint8_t, kTagSize> out;
  std::copy_n(mac, kTagSize, out.begin());
  return out;
}

}  // namespace

std::array<uint8_t, kPacketSize> Encode(Kind kind, const Nonce& nonce, const Key& key) {
  std::array<uint8_t, kPacketSize> p{};
  std::copy(kMagic.begin(), kMagic.end(), p.begin());
  p[4] = static_cast<uint8_t>(kind);
  std::copy(nonce.begin(), nonce.end(), p.begin() + 5);
  auto tag = Tag(p.data(), key);
  std::copy(tag.begin(), tag.end(), p.begin() + kTagAt);
  return p;
}

bool LooksLikePunch(std::span<const uint8_t> d) {
  return d.size() == kPacketSize && std::equal(kMagic.begin(), kMagic.end(), d.begin());
}

std::optional<Nonce> NonceOf(std::span<const uint8_t> d) {
  if (!LooksLikePunch(d)) return std::nullopt;
  Nonce n;
  std::copy_n(d.begin() + 5, n.size(), n.begin());
  return n;
}

std::optional<Kind> Verify(std::span<const uint8_t> d, const Nonce& nonce, const Key& key) {
  // The size test has to run first: it keeps the reads at 4, 5 and kTagAt in range.
  if (!LooksLikePunch(d) || !std::equal(nonce.begin(), nonce.end(), d.begin() + 5)) return std::nullopt;
  if (d[4] != static_cast<uint8_t>(Kind::kHello) && d[4] != static_cast<uint8_t>(Kind::kAnswer)) return std::nullopt;
  auto tag = Tag(d.data(), key);
  // Compares in constant time, so timing does not show how many bytes matched.
  if (sodium_memcmp(tag.data(), d.data() + kTagAt, kTagSize) != 0) return std::nullopt;
  return static_cast<Kind>(d[4]);
}

}  // namespace zelk::hysteria2::punch
