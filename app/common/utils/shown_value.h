// An outside value as an error text or a log line names it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::ui {

// The most bytes of an outside value that a message shows: a longer value (a core, a server or a
// file may send a mebibyte) would make a message, and a log line, as long as itself.
inline constexpr size_t kShownValueBytes = 64;

// The value whole up to kShownValueBytes; a longer one cut at a character within that many
// bytes and followed by "...". Control characters are written as escapes ("\n", "\u001b").
std::string ShownValue(std::string_view value);

}  // namespace zelk::ui
