// AES-GCM-SIV (RFC 8452) with a 16- or 32-byte key and a 12-byte nonce: POLYVAL and AES on
// the processor's AES and carry-less multiply instructions. The methods "aes-128-gcm-siv" and
// "aes-256-gcm-siv".
#pragma once

#include <span>

#include "kernel/transport/shadowsocks/shadowaead/cipher.h"

namespace zelk::shadowsocks::core::aead {

// Encrypts data in place and writes the 16-byte tag.
void GcmSivEncrypt(std::span<const std::byte> key, std::span<const std::byte> nonce, std::span<const std::byte> ad,
                   std::span<std::byte> data, std::span<std::byte> tag);
// Decrypts in place when the tag verifies; otherwise false, with data zeroed.
bool GcmSivDecrypt(std::span<const std::byte> key, std::span<const std::byte> nonce, std::span<const std::byte> ad,
                   std::span<std::byte> data, std::span<const std::byte> tag);

shadowaead::AEADPtr NewAesGcmSiv(std::span<const std::byte> key);

}  // namespace zelk::shadowsocks::core::aead
