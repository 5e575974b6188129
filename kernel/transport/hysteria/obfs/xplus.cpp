/*
 * Masks and unmasks datagrams by XOR with a 32-byte hash of key and salt; the random salt travels
 * in front, so the receiver can derive the same mask and undo it.
 */
#include "kernel/transport/hysteria/obfs/xplus.h"

#include <sodium.h>

#include <cstring>

namespace zelk::hysteria {

void XPlus::Mask(std::span<const uint8_t> salt, uint8_t mask[32]) const {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(key_.data()), key_.size());
  crypto_hash_sha256_update(&st, salt.data(), salt.size());
  crypto_hash_sha256_final(&st, mask);
}

size_t XPlus::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  uint8_t salt[kSaltSize];
  randombytes_buf(salt, sizeof salt);
  uint8_t mask[32];
  Mask(salt, mask);
  // Back to front, so that out may start where in does.
  for (size_t i = in.size(); i-- > 0;) out[kSaltSize + i] = in[i] ^ mask[i % 32];
  // The salt goes in last: if out starts where in does, writing it earlier would destroy the first
  // 16 input bytes before they were masked.
  std::memcpy(out.data(), salt, kSaltSize);
  return in.size() + kSaltSize;
}

size_t XPlus::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (in.size() <= kSaltSize || out.size() < in.size() - kSaltSize) return 0;
  uint8_t mask[32];
  uint8_t salt[kSaltSize];
  std::memcpy(salt, in.data(), kSaltSize);
  Mask(salt, mask);
  const size_t n = in.size() - kSaltSize;
  // Front to back suits shared bytes here: each write lands 16 bytes behind the byte being read.
  for (size_t i = 0; i < n; ++i) out[i] = in[kSaltSize + i] ^ mask[i % 32];
  return n;
}

}  // namespace zelk::hysteria
