// The decoder of downloaded subscription documents: a subscription arrives as plain YAML, as
// a user-bound envelope ("SN2." + expiry + "." + sealed Base64 under the user's envelope key),
// as sealed Base64 under the preference key, or as Base64 in the scrambled alphabet shared
// with the core. Whatever it is, only a configuration text comes out: anything else decodes
// to nothing, so an envelope or a foreign text never reaches the profile's file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/crypto/crypto.h"

namespace zelk::app {

// The document as UTF-8 YAML (or JSON); empty when the bytes are no configuration. Never
// fails. nowSeconds is the Unix time that an envelope's expiry is checked against.
std::string decryptConfigBytes(std::string_view bytes, const std::optional<std::string>& userId);
std::string decryptConfigBytes(std::string_view bytes, const std::optional<std::string>& userId, int64_t nowSeconds);

// The decoded document, or the input unchanged when no form applies. Never fails.
std::string decryptConfig(std::string_view text, const std::optional<std::string>& userId, int64_t nowSeconds);

// Base64 of nonce || AES-256-GCM || tag under the key, as UTF-8 text (malformed sequences
// replaced); none on any failure.
std::optional<std::string> OpenSealedBase64(std::string_view text, const ui::Key32& key);

}  // namespace zelk::app
