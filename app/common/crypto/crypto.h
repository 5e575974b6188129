// The UI's few crypto primitives over OpenSSL: SHA-256, AES-256-GCM sealing as
// nonce || ciphertext || tag (12-byte random nonce, 16-byte tag, no associated data) and
// Base64 in the standard or the URL-safe alphabet, always padded.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/error/error.h"

namespace zelk::ui {

using Key32 = std::array<uint8_t, 32>;

Key32 Sha256(std::string_view data);
// The 32-character lower-case hexadecimal MD5 (names, not security).
std::string Md5Hex(std::string_view data);

// nonce || ciphertext || tag; fails only when the random generator or the cipher does.
Result<std::string> AesGcmSeal(const Key32& key, std::string_view plain);
// Opens nonce || ciphertext || tag; none when it is shorter than 28 bytes or does not verify.
std::optional<std::string> AesGcmOpen(const Key32& key, std::string_view sealed);

using Key16 = std::array<uint8_t, 16>;
// AES-128-CBC with PKCS#7 padding. Decryption gives none when the input is not whole blocks
// or the padding does not check.
std::string Aes128CbcEncrypt(const Key16& key, const Key16& iv, std::string_view plain);
std::optional<std::string> Aes128CbcDecrypt(const Key16& key, const Key16& iv, std::string_view cipher);

enum class Base64Alphabet { standard, urlSafe };
std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard);
// Padded input only; any other character or length fails.
Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard);

// Zeroes a buffer in a way the compiler keeps.
void SecureZero(std::string& s);

}  // namespace zelk::ui
