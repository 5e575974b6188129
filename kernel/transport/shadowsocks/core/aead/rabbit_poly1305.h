// Rabbit with Poly1305 (16-byte key, 8-byte nonce, 16-byte tag), laid out as RFC 8439 lays
// out ChaCha20-Poly1305: the Rabbit keystream under the key and the nonce as IV gives the
// one-time Poly1305 key in its first 32 bytes and encrypts with the bytes after them; the tag
// covers the ciphertext padded to 16 bytes and the two 64-bit lengths (no associated data).
// The method "rabbit128-poly1305".
#pragma once

#include <span>

#include "kernel/transport/shadowsocks/shadowaead/cipher.h"

namespace zelk::shadowsocks::core::aead {

shadowaead::AEADPtr NewRabbitPoly1305(std::span<const std::byte> key);

}  // namespace zelk::shadowsocks::core::aead
