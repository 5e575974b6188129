// A document for the tests of readers of outside JSON: valid, but nested far deeper than any
// reader takes (ParseJsonWithin's bound), and deep enough that building it unbounded overflows
// the stack: the second key makes the parser copy the deep value as it grows the object.
#pragma once

#include <string>

namespace zelk::ui::testing {

inline std::string DocumentNestedTooDeeply() {
  constexpr size_t kLevels = 500'000;
  return "{\"a\":" + std::string(kLevels, '[') + std::string(kLevels, ']') + ",\"b\":1}";
}

}  // namespace zelk::ui::testing
