// Ascon-128 and Ascon-128a (version 1.2): the sponge AEADs over the 320-bit Ascon permutation,
// with 16-byte key, nonce and tag; Ascon-128 absorbs 8 bytes per 6-round step, Ascon-128a 16
// bytes per 8-round step. The methods "ascon128" and "ascon128a".
#pragma once

#include <span>

#include "kernel/transport/shadowsocks/shadowaead/cipher.h"

namespace zelk::shadowsocks::core::aead {

enum class AsconVariant { k128, k128a };

void AsconEncrypt(AsconVariant v, std::span<const std::byte> key, std::span<const std::byte> nonce,
                  std::span<const std::byte> ad, std::span<std::byte> data, std::span<std::byte> tag);
// Decrypts in place when the tag verifies; otherwise false, with data zeroed.
bool AsconDecrypt(AsconVariant v, std::span<const std::byte> key, std::span<const std::byte> nonce,
                  std::span<const std::byte> ad, std::span<std::byte> data, std::span<const std::byte> tag);

shadowaead::AEADPtr NewAscon(AsconVariant v, std::span<const std::byte> key);

}  // namespace zelk::shadowsocks::core::aead
