// Name patterns of group and provider filters: backtracking regular expressions with Perl
// syntax (look-around, back-references, inline option groups), searched anywhere in a name.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::regexp {

// One compiled pattern; immutable once built, so one object serves any number of threads.
class Regexp {
 public:
  // Fails with the compiler's message and the offset where it gave up.
  static Result<Regexp> Compile(std::string_view pattern);

  // Whether the pattern matches somewhere in `text`; a matching error (an invalid UTF-8
  // subject, the backtracking limit) counts as no match.
  bool MatchString(std::string_view text) const;
  // Every match, from the start, replaced by `replacement`, in which $n, ${n} and ${name} stand
  // for groups of the match and $$ for a dollar sign. Fails on an unknown group or a matching
  // error, with the engine's message.
  Result<std::string> ReplaceAllString(std::string_view text, std::string_view replacement) const;
  const std::string& String() const { return pattern_; }

 private:
  struct Code;
  Regexp(std::string pattern, std::shared_ptr<const Code> code)
      : pattern_(std::move(pattern)), code_(std::move(code)) {}
  std::string pattern_;
  std::shared_ptr<const Code> code_;
};

// Splits a filter text at every backtick and compiles each piece; an empty piece matches every
// name. A piece that does not compile fails with "invalid filter regex <piece>: <message>".
Result<std::vector<Regexp>> CompileFilters(std::string_view text);

// Splits at every `sep`, keeping empty pieces: "a``b" gives "a", "", "b".
std::vector<std::string_view> SplitAll(std::string_view text, char sep);

}  // namespace zelk::regexp
