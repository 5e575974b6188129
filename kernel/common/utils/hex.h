// Hexadecimal text of byte strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::utils {

// Two lower-case digits per byte.
std::string EncodeHex(std::span<const uint8_t> data);
// Digits of either case, two per byte: "encoding/hex: invalid byte: U+0067 'g'" for a byte
// that is no digit (checked first), "encoding/hex: odd length hex string" for an odd count.
Result<std::vector<uint8_t>> DecodeHex(std::string_view text);

}  // namespace zelk::utils
