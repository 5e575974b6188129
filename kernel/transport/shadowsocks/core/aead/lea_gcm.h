// LEA-GCM: Galois/counter mode over the LEA block cipher (16-, 24- or 32-byte key, 12-byte
// nonce, 16-byte tag), both from Crypto++. The methods "lea-128-gcm", "lea-192-gcm" and
// "lea-256-gcm".
#pragma once

#include <span>

#include "kernel/transport/shadowsocks/shadowaead/cipher.h"

namespace zelk::shadowsocks::core::aead {

shadowaead::AEADPtr NewLeaGcm(std::span<const std::byte> key);

}  // namespace zelk::shadowsocks::core::aead
