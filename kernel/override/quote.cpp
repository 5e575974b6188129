/*
 * Renders text or a single byte as a quoted, escaped literal fit for a message. Text is decoded
 * one code point at a time, and both entry points share appendRune for the escaping.
 */
#include "kernel/override/quote.h"

#include <fmt/format.h>

#include "kernel/override/utf8.h"

namespace zelk::override {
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
  // Catches the last two code points of every plane, such as 0xfffe and 0x1ffff.
  if ((r & 0xfffe) == 0xfffe) return false;
  return true;
}

void appendRune(std::string& out, std::uint32_t r, char quote) {
  // Tested before printability, since both characters are printable. The other kind of quote stays
  // bare.
  if (r == static_cast<std::uint32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrintableRune(r)) {
    appendOverrideUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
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
    std::size_t n = 0;
    if (!decodeOverrideUtf8(text, i, r, n)) {
      // An undecodable byte is shown alone and decoding resumes at the next one. The cast keeps
      // bytes from 0x80 up from printing as negative numbers.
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

std::string quoteOverrideByte(std::uint8_t byte) {
  std::string out = "'";
  appendRune(out, byte, '\'');
  out += '\'';
  return out;
}

}  // namespace zelk::override
