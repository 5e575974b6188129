// Single-pattern string matchers of the GeoSite lists: exact names, keywords, domains with
// their subdomains, and RE2 regular expressions. Immutable once made; shared by any number of
// tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"

namespace zelk::geodata::strmatcher {

enum class Type : uint8_t {
  Full = 0,    // exactly the pattern
  Substr = 1,  // the pattern anywhere in the text
  Domain = 2,  // the pattern and every name below it
  Regex = 3,   // an RE2 expression found anywhere in the text
};

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view text) const = 0;
  // "full:", "keyword:", "domain:" or "regexp:" and the pattern.
  virtual std::string String() const = 0;
};
using MatcherPtr = std::unique_ptr<const Matcher>;

// A matcher of the kind for the pattern; a regular expression that does not compile fails
// with the compiler's message, a kind outside the four with "Unknown type".
Result<MatcherPtr> New(Type type, std::string_view pattern);

}  // namespace zelk::geodata::strmatcher
