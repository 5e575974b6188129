// Text helpers of the Sudoku packages' option checks.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "kernel/common/utils/text.h"

namespace zelk::sudoku {

using utils::TrimSpace;

inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An even-length, non-empty run of hexadecimal digits (either case).
inline bool IsEvenHex(std::string_view s) {
  if (s.empty() || s.size() % 2 != 0) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace zelk::sudoku
