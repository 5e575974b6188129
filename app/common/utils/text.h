// Small text helpers of the UI.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk::ui {

// Without leading and trailing blanks (space, tab, CR, LF).
std::string Trim(std::string_view s);
// Without trailing "/" characters.
std::string WithoutTrailingSlashes(std::string s);
// Space, tab, line feed, vertical tab, form feed, carriage return.
inline bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Exactly `length` lower-case hexadecimal digits (a SHA-256 digest, a session id).
inline bool IsLowerHex(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
// ASCII letters lower-cased.
std::string Lower(std::string s);
// ASCII letters upper-cased.
std::string Upper(std::string s);
// RFC 3986 unreserved characters kept, every other byte as "%XX".
std::string PercentEncode(std::string_view s);

}  // namespace zelk::ui
