/*
 * Renders text, or a single byte, as a quoted literal for messages, with unreadable characters
 * escaped. Text is decoded one UTF-8 sequence at a time, and each code point goes through the
 * escaping routine that the byte form shares. A byte that starts no valid sequence is written as
 * \x with two hex digits, and decoding resumes at the very next byte, so a broken sequence does
 * not swallow the valid text after it.
 */
#include "kernel/adapter/provider/override/quote.h"

#include <fmt/format.h>

namespace zelk::adapter::provider {
namespace {

// Code points shown as escapes although they are valid: controls, format characters and
// separators that would make a message unreadable.
bool isPrintableRune(std::uint32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r <= 0x9f) return false;
  if (r == 0xad || r == 0x61c || r == 0xfeff) return false;
  if (r >= 0x200b && r <= 0x200f) return false;
  if (r >= 0x2028 && r <= 0x202e) return false;
  if (r >= 0x2060 && r <= 0x2064) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  // The mask ignores the plane and the lowest bit, so U+FFFE, U+FFFF, U+1FFFE and the like in
  // every plane are caught at once.
  if ((r & 0xfffe) == 0xfffe) return false;
  return true;
}

// Decodes one UTF-8 sequence at text[i]; 0 bytes consumed means an invalid byte.
std::size_t decodeRune(std::string_view text, std::size_t i, std::uint32_t& rune) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t c = b(i);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  std::size_t n = 0;
  std::uint32_t min = 0;
  if ((c & 0xe0) == 0xc0) {
    n = 2, rune = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, rune = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, rune = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop: indexing a string_view is unchecked, and a sequence cut off by the
  // end of the text counts as invalid.
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    rune = (rune << 6) | (b(i + k) & 0x3f);
  }
  // The minimum refuses overlong forms: c0 80 decodes to 0, below 0x80. Surrogates and values past
  // the Unicode range are refused too.
  if (rune < min || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
  return n;
}

// Expects a valid code point and does not check it. U+00E9 takes the second branch and gives c3
// a9.
void appendUtf8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

void appendRune(std::string& out, std::uint32_t r, char quote) {
  // Tested first because both characters are printable and would otherwise go out bare. Only the
  // quote in use is escaped, so an apostrophe inside double quotes stays as it is.
  if (r == static_cast<std::uint32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrintableRune(r)) {
    appendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x80) {
    out += fmt::format("\\x{:02x}", r);
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", r);
  } else {
    out += fmt::format("\\U{:08x}", r);
  }
}

}  // namespace

std::string quoteOverrideText(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t r = 0;
    std::size_t n = decodeRune(text, i, r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(text[i]));
      ++i;
      continue;
    }
    appendRune(out, r, '"');
    i += n;
  }
  out += '"';
  return out;
}

// The byte is taken as a code point, not as raw data, so 0xe9 comes out as a two-byte UTF-8
// character.
std::string quoteOverrideByte(std::uint8_t byte) {
  std::string out = "'";
  appendRune(out, byte, '\'');
  out += '\'';
  return out;
}

}  // namespace zelk::adapter::provider
