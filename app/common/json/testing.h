// A document for the tests of readers of outside JSON: valid, but nested far deeper than any
// reader takes (ParseJsonWithin's bound), and deep enough that building it unbounded overflows
// the stack: the second key makes the parser copy the deep value as it grows the object.
#pragma once

#include <string>

namespace zelk::ui::testing {

// The default is about 1 MB of text. A reader that takes fewer bytes gets fewer levels (two
// bytes each, and 12 more): 30,000 levels (60 KB) still overflowed the stack unbounded.
inline std::string DocumentNestedTooDeeply(size_t levels = 500'000) {
  return "{\"a\":" + std::string(levels, '[') + std::string(levels, ']') + ",\"b\":1}";
}

}  // namespace zelk::ui::testing
