// UTF-8 checks for bytes that come from other processes.
#pragma once

#include <string>
#include <string_view>

namespace zelk::ui {

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view bytes);
// Every malformed sequence becomes U+FFFD.
std::string DecodeUtf8Lossy(std::string_view bytes);
// The longest start of `bytes` of at most maxBytes that does not end inside a character: a
// sequence that the bound would split is left out whole.
std::string_view Utf8PrefixWithin(std::string_view bytes, size_t maxBytes);

}  // namespace zelk::ui
