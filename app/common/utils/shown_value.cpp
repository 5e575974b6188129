#include "app/common/utils/shown_value.h"

#include <cstdio>

#include "app/common/utils/utf8.h"

namespace zelk::ui {
namespace {

// The kept bytes with control characters written as escapes: a line break inside an outside
// value would start a line of its own in the log.
std::string Escaped(std::string_view kept) {
  std::string out;
  out.reserve(kept.size());
  for (const char c : kept) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string ShownValue(std::string_view value) {
  const std::string_view kept = Utf8PrefixWithin(value, kShownValueBytes);
  if (kept.size() == value.size()) return Escaped(value);
  return Escaped(kept) + "...";
}

}  // namespace zelk::ui
