// The primitives of WireGuard's Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s: BLAKE2s (RFC 7693) as
// hash, keyed MAC and HMAC, the HKDF-shaped key derivation, ChaCha20-Poly1305 (RFC 8439) with
// WireGuard's nonce, and XChaCha20-Poly1305 for cookies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace zelk::transport::wireguard {

using Key = std::array<uint8_t, 32>;
using Hash = std::array<uint8_t, 32>;
using Mac16 = std::array<uint8_t, 16>;
using Bytes = std::span<const uint8_t>;

inline constexpr size_t kTagSize = 16;

// BLAKE2s-256 of the parts, concatenated.
Hash Blake2s(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output (the Mac of the protocol).
Mac16 Mac(Bytes key, Bytes input);
Hash Hmac(Bytes key, Bytes input);
// Kdf_n(key, input): n derived 32-byte values.
void Kdf(Bytes key, Bytes input, std::span<Key> out);

// ChaCha20-Poly1305 with the nonce 0^32 || counter (little-endian); out holds in.size() + 16.
void Seal(const Key& key, uint64_t counter, Bytes in, Bytes ad, std::span<uint8_t> out);
// False when the tag does not verify; out holds in.size() - 16.
bool Open(const Key& key, uint64_t counter, Bytes in, Bytes ad, std::span<uint8_t> out);
// In place: the plaintext of `len` bytes at data is followed by room for the tag.
void SealInPlace(const Key& key, uint64_t counter, uint8_t* data, size_t len);
bool OpenInPlace(const Key& key, uint64_t counter, uint8_t* data, size_t lenWithTag);

// XChaCha20-Poly1305 with a 24-byte nonce.
void XSeal(const Key& key, Bytes nonce, Bytes in, Bytes ad, std::span<uint8_t> out);
bool XOpen(const Key& key, Bytes nonce, Bytes in, Bytes ad, std::span<uint8_t> out);

void RandomBytes(std::span<uint8_t> out);

}  // namespace zelk::transport::wireguard
