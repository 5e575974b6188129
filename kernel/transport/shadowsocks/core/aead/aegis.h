// AEGIS-128L (16-byte key and nonce) and AEGIS-256 (32-byte key and nonce): the AES-round
// state machines of the AEGIS family, with a 16- or 32-byte tag. The Shadowsocks methods
// "aegis-128l" and "aegis-256" use the 16-byte tag.
#pragma once

#include <span>

#include "kernel/transport/shadowsocks/shadowaead/cipher.h"

namespace zelk::shadowsocks::core::aead {

enum class AegisVariant { k128L, k256 };

// Encrypts data in place and writes the tag (16 or 32 bytes). Key and nonce are 16 bytes for
// AEGIS-128L, 32 for AEGIS-256.
void AegisEncrypt(AegisVariant v, std::span<const std::byte> key, std::span<const std::byte> nonce,
                  std::span<const std::byte> ad, std::span<std::byte> data, std::span<std::byte> tag);
// Decrypts in place when the tag verifies; otherwise false, with data zeroed.
bool AegisDecrypt(AegisVariant v, std::span<const std::byte> key, std::span<const std::byte> nonce,
                  std::span<const std::byte> ad, std::span<std::byte> data, std::span<const std::byte> tag);

shadowaead::AEADPtr NewAegis(AegisVariant v, std::span<const std::byte> key);

}  // namespace zelk::shadowsocks::core::aead
