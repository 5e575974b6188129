// HKDF (RFC 5869) and the AEADs of HPKE over libcrypto.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

namespace zelk::hpke::detail {

using Bytes = std::span<const uint8_t>;

enum class Hash { kSha256, kSha384 };
std::size_t HashSize(Hash h);

// Extract(salt, ikm) over the concatenation of the ikm parts; an empty salt is Nh zero bytes.
std::vector<uint8_t> Extract(Hash h, Bytes salt, std::initializer_list<Bytes> ikm);
// Expand(prk, info, length) over the concatenation of the info parts; length <= 255 * Nh.
std::vector<uint8_t> Expand(Hash h, Bytes prk, std::initializer_list<Bytes> info, std::size_t length);

enum class Cipher { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };
std::size_t KeySize(Cipher c);
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// Sealed output is the ciphertext followed by the 16-byte tag.
std::vector<uint8_t> Seal(Cipher c, Bytes key, Bytes nonce, Bytes aad, Bytes plain);
// nullopt when the tag does not verify.
std::optional<std::vector<uint8_t>> Open(Cipher c, Bytes key, Bytes nonce, Bytes aad, Bytes sealed);

}  // namespace zelk::hpke::detail
