// Reading the remote configuration document in the forms a source may deliver it: JSON text,
// standard Base64 of the JSON, or the envelope (Base64 of an AES-128-CBC ciphertext of the
// Base64 text, itself padded to whole blocks).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/common/crypto/crypto.h"
#include "app/common/error/error.h"

namespace zelk::app {

// The envelope's key and initialisation vector (deployment values shared with the producer).
struct EnvelopeKey {
  ui::Key16 key{};
  ui::Key16 iv{};
  // Both texts must be 16 bytes.
  static std::optional<EnvelopeKey> FromTexts(std::string_view key, std::string_view iv);
};

// The JSON text inside any of the forms; the trimmed text when none applies. Without a key
// the envelope is not tried.
std::string decodeOssRemotePayload(std::string_view text, const std::optional<EnvelopeKey>& key);

// The document as a JSON object; none when it is no object in any form.
std::optional<ui::Json> parseOssRemoteJson(const ui::Json& value, const std::optional<EnvelopeKey>& key);

// A copy whose nested objects and lists are copied through; anything but an object gives an
// empty object.
ui::Json normalizeStringKeyMap(const ui::Json& value);

// The producer's side (tests and tools): the envelope text of a JSON text.
std::string EncodeOssEnvelope(std::string_view json, const EnvelopeKey& key);

}  // namespace zelk::app
