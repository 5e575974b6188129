// ASCII text helpers of the code syntax.
#pragma once

#include <string>
#include <string_view>

#include "kernel/common/utils/text.h"

namespace zelk::geodata::detail {

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

using utils::TrimSpace;

}  // namespace zelk::geodata::detail
