// Recursive-descent parser of override expressions: statements separated by pipes, each an
// assignment, a deletion or a filter over value expressions (see syntax.h for the tree).
// Errors read "column N: message" with the 1-based column of the token at fault.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/override/syntax.h"

namespace zelk::override {

// Nesting beyond this many levels (parentheses, brackets, operator chains, interpolations)
// fails with "expression nests too deeply", so hostile texts cannot exhaust the stack of the
// parser or of the evaluator that walks the tree.
inline constexpr int kMaxOverrideNesting = 256;

class overrideExprParser {
 public:
  explicit overrideExprParser(std::vector<overrideToken> tokens, int depth = 0)
      : tokens_(std::move(tokens)), depth_(depth) {}

  Result<std::vector<overrideStatement>> parse();
  // One union expression followed by the end of input.
  Result<overrideValueExpr> parseValueOnly();

 private:
  const overrideToken& cur() const { return tokens_[pos_]; }
  const overrideToken& peek(std::size_t ahead) const;
  bool at(overrideTokenKind k) const { return cur().kind == k; }
  bool atIdentifier(std::string_view name) const { return at(overrideTokenKind::kIdentifier) && cur().text == name; }
  void advance() {
    if (!at(overrideTokenKind::kEnd)) ++pos_;
  }
  Error errorAt(const overrideToken& t, std::string_view message) const;
  Error errorHere(std::string_view message) const { return errorAt(cur(), message); }

  Result<overrideStatement> parseStatement();
  Result<overrideStatement> parseDelete();
  bool startsAssignment();
  Result<overrideAssignmentTarget> parseAssignmentTarget();
  Result<overrideValueExpr> parseUnion();
  Result<overrideValueExpr> parseValue(bool pipes);
  Result<overrideValueExpr> tryValueUpdate(bool& applied);
  template <class IsOperator>
  Result<overrideValueExpr> parseChain(Result<overrideValueExpr> (overrideExprParser::*operand)(),
                                       IsOperator isOperator);
  Result<overrideValueExpr> parseOr();
  Result<overrideValueExpr> parseAnd();
  Result<overrideValueExpr> parseAlternative();
  Result<overrideValueExpr> parseComparison();
  Result<overrideValueExpr> parseAdditive();
  Result<overrideValueExpr> parseMultiplicative();
  Result<overrideValueExpr> parseUnary();
  Result<overrideValueExpr> parsePrimary();
  Result<overrideValueExpr> parseCall();
  Result<overrideValueExpr> parseArray();
  Result<overrideValueExpr> parseMap();
  Result<overrideValueExpr> parseString(const overrideToken& t);
  Result<overridePath> parsePath();
  Result<void> enter();
  void leave() { --depth_; }

  std::vector<overrideToken> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// Lexes and parses one union expression; used for string interpolations.
Result<overrideValueExpr> parseOverrideValueExpr(std::string_view text, int depth = 0);

// Decodes a string's raw text: \" \\ and \n; a backslash before any other byte stays. `column`
// is the 1-based column of the raw text's first byte, for "invalid string escape at column N".
Result<std::string> decodeOverrideString(std::string_view raw, std::size_t column);

// Reads a number literal's text (with its minus): hexadecimal and decimal integers, reals.
Result<structure::Value> parseOverrideNumber(std::string_view text);

// The 30 function names; stream functions build their own streams.
bool isOverrideStreamFunction(std::string_view name);
bool isOverridePlainFunction(std::string_view name);

}  // namespace zelk::override
