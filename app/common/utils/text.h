// Small text helpers of the UI.
#pragma once

#include <string>
#include <string_view>

namespace zelk::ui {

// Without leading and trailing blanks (space, tab, CR, LF).
std::string Trim(std::string_view s);
// ASCII letters lower-cased.
std::string Lower(std::string s);

}  // namespace zelk::ui
