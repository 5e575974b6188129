// UTF-8 steps shared by the language's text functions and messages. An invalid byte counts as
// one character of its own, as the text functions treat it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::override {

// Decodes the sequence at text[i] (i < size). False for an invalid byte: rune is then U+FFFD
// and width 1.
bool decodeOverrideUtf8(std::string_view text, std::size_t i, std::uint32_t& rune, std::size_t& width);
void appendOverrideUtf8(std::string& out, std::uint32_t rune);

}  // namespace zelk::override
