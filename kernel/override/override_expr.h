// A compiled override expression: the text as written and its statements, which edit one proxy
// entry (an option mapping) at a time. Compiled once when the provider's configuration is
// decoded; one expression may then serve any number of entries, from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/structure/value.h"
#include "kernel/override/syntax.h"

namespace zelk::override {

class OverrideExpr {
 public:
  OverrideExpr() = default;

  const std::string& String() const { return source_; }
  const std::string& MarshalText() const { return source_; }
  const std::vector<overrideStatement>& Statements() const;

  // For the option decoder: compiles the text and keeps it.
  Result<void> UnmarshalText(std::string_view text);

  // Runs the statements in order on the entry and stops at the first failure, returning it
  // unchanged; the edits of the statements before it stay in the entry.
  Result<void> Apply(structure::Map& entry) const;
  // The same for an entry held as a value; anything but a mapping fails.
  Result<void> Apply(structure::Value& entry) const;

 private:
  friend Result<OverrideExpr> NewOverrideExpr(std::string_view text);
  std::string source_;
  std::shared_ptr<const std::vector<overrideStatement>> statements_;
};

// Lexes and parses the text; the first syntax error is returned unchanged.
Result<OverrideExpr> NewOverrideExpr(std::string_view text);

}  // namespace zelk::override
