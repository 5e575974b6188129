// Quoted forms of texts and single bytes for the override language's messages: a text in double
// quotes with backslash escapes for quotes, backslashes and non-printable characters, and a
// single byte as a character in single quotes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::override {

std::string quoteOverrideText(std::string_view text);
// The byte read as the character of the same number (0x80 and up are U+0080 and up).
std::string quoteOverrideByte(std::uint8_t byte);

}  // namespace zelk::override
