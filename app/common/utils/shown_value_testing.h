// Test support: outside values of a reader's error and how the error shows them (ShownValue):
// a short one whole, a long one cut at a character within 64 bytes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zelk::ui::testing {

// Pairs of (value, as shown).
inline std::vector<std::pair<std::string, std::string>> ValuesAsErrorsShowThem() {
  const std::string x64(64, 'x');
  return {
      {"sometimes", "sometimes"},
      {x64, x64},
      {x64 + std::string(1 << 20, 'y'), x64 + "..."},
      {std::string(63, 'x') + "\u00e9tail", std::string(63, 'x') + "..."},  // cut inside a 2-byte character
      {std::string(62, 'x') + "\u20actail", std::string(62, 'x') + "..."},  // and a 3-byte one
      {"two\nlines", "two\\nlines"},                                        // a line break written as an escape
  };
}

}  // namespace zelk::ui::testing
