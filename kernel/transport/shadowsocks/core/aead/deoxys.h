// Deoxys-II-256-128: the nonce-misuse resistant mode over the Deoxys-BC-384 tweakable block
// cipher (32-byte key, 15-byte nonce, 16-byte tag). Its rounds are AES rounds under the
// round tweakeys, run on the processor's AES instructions. The method "deoxys-ii-256-128".
#pragma once

#include <span>

#include "kernel/transport/shadowsocks/shadowaead/cipher.h"

namespace zelk::shadowsocks::core::aead {

inline constexpr size_t kDeoxysNonceSize = 15;

void DeoxysEncrypt(std::span<const std::byte> key, std::span<const std::byte> nonce, std::span<const std::byte> ad,
                   std::span<std::byte> data, std::span<std::byte> tag);
// Decrypts in place when the tag verifies; otherwise false, with data zeroed.
bool DeoxysDecrypt(std::span<const std::byte> key, std::span<const std::byte> nonce, std::span<const std::byte> ad,
                   std::span<std::byte> data, std::span<const std::byte> tag);

shadowaead::AEADPtr NewDeoxysII(std::span<const std::byte> key);

}  // namespace zelk::shadowsocks::core::aead
