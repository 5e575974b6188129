// X25519 (RFC 7748) over libcrypto, for the key exchanges that need raw keys: the hybrid TLS
// key share and HPKE's DHKEM.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace zelk::x25519 {

using Key = std::array<uint8_t, 32>;

// A fresh random private key.
Key GeneratePrivate();
// The public key of a private key (any 32 bytes are a valid private key).
Key PublicKey(const Key& priv);
// The shared secret of our private key and the peer's public key; nullopt when the peer's key
// has the wrong size or is of low order (the all-zero result).
std::optional<Key> Shared(const Key& priv, std::span<const uint8_t> peer);

}  // namespace zelk::x25519
