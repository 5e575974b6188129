// Reader of the configuration file at rest. The UI writes config.yaml as the plain document,
// as AES-256-GCM sealed base64 text, as base64 in an obfuscated alphabet, or as any of these
// under a repeating-key XOR layer; decryptConfig peels whichever layers it finds and returns
// the plain document, or nothing. It never fails otherwise and logs nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::core {

using Bytes = std::vector<uint8_t>;

Bytes decryptConfig(const Bytes& file);
// Builds the reader's lookup tables (the alphabet map and the XOR keys) ahead of the first
// read; the process does so at start.
void prepareConfigReader();
std::optional<Bytes> tryDecryptConfigLayers(const Bytes& text);

bool looksLikeTextConfig(const Bytes& b);
bool isYAMLConfig(const Bytes& b);
bool isValidConfig(const Bytes& b);

Bytes decodeAESGCMBase64(const Bytes& in);
Bytes decodeObfuscatedBase64(const Bytes& in);
Result<Bytes> tryDecodeConfigBase64(const Bytes& in);
// Opens nonce || ciphertext || tag sealed without additional data.
std::optional<Bytes> openAESGCM(const uint8_t key[32], const uint8_t nonce[12], const Bytes& sealed);

std::array<uint8_t, 32> deriveConfigDiskKey(const Bytes& secret, uint8_t separator, std::string_view label);
std::array<uint8_t, 32> deriveConfigKey(const Bytes& secret);

// Both XOR candidates of the file (current key first, then legacy); empty for empty input.
std::vector<Bytes> xorDiskCandidates(const Bytes& file);

void secureZeroConfigBytes(Bytes& b);
// Trims leading and trailing white space (ASCII and the Unicode spaces).
Bytes TrimSpace(const Bytes& b);
// Standard base64 decoding, with (padded) or without padding.
Result<Bytes> Base64Decode(std::string_view text, bool padded);

}  // namespace zelk::core
