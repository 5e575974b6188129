// Keys of the Snell streams: every direction derives its AEAD key from the pre-shared key and
// the salt its writer sent, with Argon2id (3 passes, 8 KiB, one lane). Versions 1 to 3 run the
// Shadowsocks AEAD chunk stream with the cipher below; version 4 keys its own framed stream
// with V4AEAD.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "kernel/transport/shadowsocks/shadowaead/cipher.h"

namespace zelk::snell {

inline constexpr size_t kSaltSize = 16;

// The first key_size bytes of Argon2id(psk, salt); salt must be 16 bytes.
Result<std::vector<std::byte>> DeriveKey(std::span<const std::byte> psk, std::span<const std::byte> salt,
                                         size_t key_size);

// The chunk-stream cipher of versions 1 (ChaCha20-Poly1305, 32-byte key) and 2, 3
// (AES-128-GCM): salts of 16 bytes, the same key rule in both directions.
shadowaead::CipherPtr NewCipher(std::span<const std::byte> psk, int version);

// AES-128-GCM keyed for one direction of the version 4 stream.
Result<shadowaead::AEADPtr> V4AEAD(std::span<const std::byte> psk, std::span<const std::byte> salt);

}  // namespace zelk::snell
