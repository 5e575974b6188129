// The primitives of the age format over libcrypto.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"

namespace zelk::age::detail {

using Key32 = std::array<uint8_t, 32>;

std::string_view AsText(const uint8_t* p, std::size_t n);

// HKDF-SHA256 with the given salt and info into 32 bytes.
Key32 HKDF(std::string_view ikm, std::string_view salt, std::string_view info);
Key32 HMACSHA256(const Key32& key, std::string_view message);
// ChaCha20-Poly1305 with a 12-byte nonce; nullopt when the tag does not verify.
std::optional<std::string> Open(const Key32& key, const std::array<uint8_t, 12>& nonce, std::string_view sealed);
std::string Seal(const Key32& key, const std::array<uint8_t, 12>& nonce, std::string_view plain);
// X25519(scalar, point); nullopt for an all-zero shared secret.
std::optional<Key32> X25519(const Key32& scalar, const Key32& point);
Key32 X25519Base(const Key32& scalar);
Result<Key32> Scrypt(std::string_view passphrase, std::string_view salt, int log2_n);

// Unpadded standard base64, strict (canonical last bits, no line breaks).
std::optional<std::string> DecodeRaw(std::string_view text);
std::string EncodeRaw(std::string_view bytes);

bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace zelk::age::detail
