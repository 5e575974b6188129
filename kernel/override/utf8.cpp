/*
 * Converts between UTF-8 bytes and code points, one character at a time. The decoder reports bad
 * input by its return value but still sets a usable rune and width, so a loop over a text can step
 * on by width without checking.
 */
#include "kernel/override/utf8.h"

namespace zelk::override {

bool decodeOverrideUtf8(std::string_view text, std::size_t i, std::uint32_t& rune, std::size_t& width) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t c = b(i);
  width = 1;
  if (c < 0x80) {
    rune = c;
    return true;
  }
  // Set before any check, so each early return below leaves the replacement character; width stays
  // 1 until the sequence is accepted.
  rune = 0xfffd;
  std::size_t n = 0;
  std::uint32_t r = 0;
  std::uint32_t min = 0;
  if ((c & 0xe0) == 0xc0) {
    n = 2, r = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, r = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + n > text.size()) return false;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return false;
    r = (r << 6) | (b(i + k) & 0x3f);
  }
  // The minimum refuses overlong forms: c0 80 decodes to 0, below 0x80. Surrogates and numbers
  // past U+10FFFF are refused as well.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return false;
  rune = r;
  width = n;
  return true;
}

// The number is encoded as given, without a range check. U+00E9 takes two bytes: 0xc0 | 3 and 0x80
// | 0x29, which is c3 a9.
void appendOverrideUtf8(std::string& out, std::uint32_t r) {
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

}  // namespace zelk::override
