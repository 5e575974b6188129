// The AEAD implementations behind the method objects (libcrypto, libsodium, and our own
// 8-round ChaCha, which neither library has).
#pragma once

#include "kernel/transport/shadowsocks/shadowaead/cipher.h"

namespace zelk::shadowaead {

// kXChacha8Poly1305 is the genuine 8-round XChaCha form (HChaCha8 subkey, 24-byte nonce) that
// the 2022 packets of the ChaCha8 method use.
enum class AeadKind { kAesGcm, kAesCcm, kChacha20Poly1305, kXChacha20Poly1305, kChacha8Poly1305, kXChacha8Poly1305 };

// A ready AEAD for the key; the key length was checked by the caller.
Result<AEADPtr> NewAEAD(AeadKind kind, std::span<const std::byte> key);

// The Poly1305 tag of RFC 8439's AEAD layout without associated data: the ciphertext padded
// to 16 bytes, then the two 64-bit little-endian lengths (0 and the ciphertext's).
void Poly1305AeadTag(const std::byte key[32], std::span<const std::byte> ct, std::byte out[16]);

// The ChaCha block function with a round count (8 or 20), RFC 8439 layout: 32-bit counter,
// 96-bit nonce.
void ChachaBlock(const uint32_t key[8], uint32_t counter, const uint32_t nonce[3], int rounds, std::byte out[64]);

// HChaCha with a round count: the subkey of the extended-nonce form from the key and the
// nonce's first 16 bytes.
void HChacha(const uint32_t key[8], const std::byte nonce16[16], int rounds, uint32_t out[8]);

}  // namespace zelk::shadowaead
