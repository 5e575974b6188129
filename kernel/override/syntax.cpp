/*
 * Turns pieces of the syntax tree back into source-like text: the assignment operators, and paths
 * as they appear in error messages.
 */
#include "kernel/override/syntax.h"

#include <fmt/format.h>

namespace zelk::override {

std::string_view overrideAssignOperatorText(overrideTokenKind k) {
  switch (k) {
    case overrideTokenKind::kAssign:
      return "=";
    case overrideTokenKind::kUpdateAssign:
      return "|=";
    case overrideTokenKind::kAddAssign:
      return "+=";
    case overrideTokenKind::kSubtractAssign:
      return "-=";
    case overrideTokenKind::kMultiplyAssign:
      return "*=";
    // Tokens other than the five assignment operators give an empty text, not an error.
    default:
      return "";
  }
}

std::string overridePath::String() const {
  std::string out = ".";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const overridePathSegment& s = segments[i];
    switch (s.kind) {
      case overridePathField:
        // The text already starts with a dot, so a leading field adds none: a, b gives ".a.b", and
        // an index followed by a gives ".[0].a".
        if (i > 0) out += '.';
        out += s.key;
        break;
      case overridePathIndex:
        out += fmt::format("[{}]", s.index);
        break;
      case overridePathIterate:
        out += "[]";
        break;
    }
  }
  return out;
}

}  // namespace zelk::override
