/*
 * Trims, changes case and percent-encodes byte by byte, each function returning a new string and
 * leaving the caller's text as it was.
 */
#include "app/common/utils/text.h"

#include <algorithm>
#include <cctype>

namespace zelk::ui {

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  // A non-blank byte exists here, so the search from the end finds one too and the length is at
  // least 1.
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

std::string WithoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace zelk::ui

namespace zelk::ui {

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // The high four bits come first: "/" is 0x2F and becomes "%2F".
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

}  // namespace zelk::ui
