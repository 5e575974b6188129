// AEZ (version 5) with a 48-byte key used as it is (no key extraction): the wide-block
// enciphering scheme whose authenticity comes from tau zero bytes appended to the message.
// The method "aez-384" uses a 16-byte nonce and tau = 16.
#pragma once

#include <span>

#include "kernel/transport/shadowsocks/shadowaead/cipher.h"

namespace zelk::shadowsocks::core::aead {

inline constexpr size_t kAezKeySize = 48;

// tau is at most 16. data holds the message followed by tau bytes of room; on return it is the ciphertext.
void AezEncrypt(std::span<const std::byte> key, std::span<const std::byte> nonce,
                std::span<const std::span<const std::byte>> ad, size_t tau, std::span<std::byte> data);
// data is a ciphertext of at least tau bytes; on success its front (all but the last tau bytes)
// is the message. false when the tau check bytes are not zero, with data zeroed.
bool AezDecrypt(std::span<const std::byte> key, std::span<const std::byte> nonce,
                std::span<const std::span<const std::byte>> ad, size_t tau, std::span<std::byte> data);

shadowaead::AEADPtr NewAez(std::span<const std::byte> key);

}  // namespace zelk::shadowsocks::core::aead
