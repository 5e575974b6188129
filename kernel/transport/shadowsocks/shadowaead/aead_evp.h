// The AEAD implementations behind the method objects (libcrypto, libsodium, and our own
// 8-round ChaCha, which neither library has).
#pragma once

#include "kernel/transport/shadowsocks/shadowaead/cipher.h"

namespace zelk::shadowaead {

enum class AeadKind { kAesGcm, kAesCcm, kChacha20Poly1305, kXChacha20Poly1305, kChacha8Poly1305 };

// A ready AEAD for the key; the key length was checked by the caller.
Result<AEADPtr> NewAEAD(AeadKind kind, std::span<const std::byte> key);

// The ChaCha block function with a round count (8 or 20), RFC 8439 layout: 32-bit counter,
// 96-bit nonce.
void ChachaBlock(const uint32_t key[8], uint32_t counter, const uint32_t nonce[3], int rounds,
                 std::byte out[64]);

}  // namespace zelk::shadowaead
