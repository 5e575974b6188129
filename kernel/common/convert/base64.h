// Base64 as subscriptions use it: the standard and URL-safe alphabets, padded and unpadded,
// with line breaks inside the encoded text skipped.
#pragma once

#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"

namespace zelk::convert {

enum class Alphabet { kStd, kURL };

// One variant; carriage returns and line feeds are skipped. Padded input must be whole quanta
// with correct "=" padding; unpadded input must hold no "=".
Result<std::string> DecodeBase64(std::string_view text, Alphabet alphabet, bool padded);

std::string EncodeBase64(std::string_view bytes, Alphabet alphabet, bool padded);

// A whole subscription document: trimmed, then unpadded standard, then padded standard.
// Fails with "empty base64 input" on blank input.
Result<std::string> tryDecodeBase64(std::string_view data);

// One field in any of the four variants: padded ones when the length is a multiple of 4,
// unpadded ones otherwise; standard before URL-safe. Fails with "invalid base64-encoded string".
Result<std::string> TryDecodeBase64(std::string_view text);

// "+" to "-" and "/" to "_".
std::string urlSafe(std::string_view text);

}  // namespace zelk::convert
