/*
 * XORs each packet with a keystream hashed from the shared key and a salt sent in front of it, so
 * that the receiver can derive the same keystream from the datagram and the key.
 */
#include "kernel/transport/hysteria2/salamander.h"

#include <sodium.h>

#include <cstring>

#include "kernel/common/utils/random.h"

namespace zelk::hysteria2 {

std::array<uint8_t, Salamander::kKeystreamSize> Salamander::Keystream(const Salt& salt) const {
  std::array<uint8_t, kKeystreamSize> h{};
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, h.size());
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(key_.data()), key_.size());
  crypto_generichash_update(&st, salt.data(), salt.size());
  crypto_generichash_final(&st, h.data(), h.size());
  return h;
}

size_t Salamander::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  Salt salt;
  utils::RandomBytes(salt.data(), salt.size());
  return Obfuscate(in, out, salt);
}

size_t Salamander::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out, const Salt& salt) const {
  const auto h = Keystream(salt);
  // Back to front, so that in may be out shifted by the salt.
  for (size_t i = in.size(); i-- > 0;) out[kSaltSize + i] = in[i] ^ h[i % kKeystreamSize];
  // Written last, because when in and out start at the same byte it overwrites the first eight
  // input bytes.
  std::memcpy(out.data(), salt.data(), kSaltSize);
  return in.size() + kSaltSize;
}

// A datagram of exactly eight bytes gives an empty packet, not nullopt.
std::optional<size_t> Salamander::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (in.size() < kSaltSize) return std::nullopt;
  Salt salt;
  std::memcpy(salt.data(), in.data(), kSaltSize);
  const auto h = Keystream(salt);
  const size_t n = in.size() - kSaltSize;
  // Front to back here, as each write lands eight bytes before its read. The keystream repeats:
  // byte 40 uses h[8].
  for (size_t i = 0; i < n; ++i) out[i] = in[kSaltSize + i] ^ h[i % kKeystreamSize];
  return n;
}

}  // namespace zelk::hysteria2
