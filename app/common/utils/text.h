// Small text helpers of the UI.
#pragma once

#include <string>
#include <string_view>

namespace zelk::ui {

// Without leading and trailing blanks (space, tab, CR, LF).
std::string Trim(std::string_view s);
// Without trailing "/" characters.
std::string WithoutTrailingSlashes(std::string s);
// Space, tab, line feed, vertical tab, form feed, carriage return.
inline bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// ASCII letters lower-cased.
std::string Lower(std::string s);
// ASCII letters upper-cased.
std::string Upper(std::string s);
// RFC 3986 unreserved characters kept, every other byte as "%XX".
std::string PercentEncode(std::string_view s);

}  // namespace zelk::ui
