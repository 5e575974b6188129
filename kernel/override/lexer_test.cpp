/*
 * Checks the lexer with two tables: texts with the exact tokens they give, and texts with the
 * exact error message. The first goes through Lex, which copies the tokens into a comparable
 * struct; the second calls the lexer directly, since it needs the failure. Positions in the first
 * are zero-based byte offsets, while columns in the second start at one.
 */
#include "kernel/override/lexer.h"

#include <gtest/gtest.h>

namespace zelk::override {
namespace {

using K = overrideTokenKind;

struct Tok {
  K kind;
  std::string text;
  std::size_t pos;
  bool operator==(const Tok&) const = default;
};

// A failed lex is recorded as a test failure and gives an empty list, which matches no row, since
// each row expects at least the end token.
std::vector<Tok> Lex(std::string_view text) {
  auto tokens = lexOverrideExpr(text);
  EXPECT_TRUE(tokens.has_value()) << text << ": " << (tokens ? "" : tokens.error().Message());
  std::vector<Tok> out;
  if (tokens) {
    for (const auto& t : *tokens) out.push_back({t.kind, t.text, t.pos});
  }
  return out;
}

TEST(OverrideLexer, Tokens) {
  struct Row {
    std::string text;
    std::vector<Tok> want;
  };
  const Row rows[] = {
      {"", {{K::kEnd, "", 0}}},
      {" \t\n", {{K::kEnd, "", 3}}},
      {".a.b",
       {{K::kDot, ".", 0}, {K::kIdentifier, "a", 1}, {K::kDot, ".", 2}, {K::kIdentifier, "b", 3}, {K::kEnd, "", 4}}},
      {".skip-cert-verify", {{K::kDot, ".", 0}, {K::kIdentifier, "skip-cert-verify", 1}, {K::kEnd, "", 17}}},
      {"a-1 ~", {{K::kIdentifier, "a-1", 0}, {K::kIdentifier, "~", 4}, {K::kEnd, "", 5}}},
      {R"("a\"b" "x")", {{K::kString, R"(a\"b)", 0}, {K::kString, "x", 7}, {K::kEnd, "", 10}}},
      {"()[]{},;:",
       {{K::kLeftParen, "(", 0},
        {K::kRightParen, ")", 1},
        {K::kLeftBracket, "[", 2},
        {K::kRightBracket, "]", 3},
        {K::kLeftBrace, "{", 4},
        {K::kRightBrace, "}", 5},
        {K::kComma, ",", 6},
        {K::kSemicolon, ";", 7},
        {K::kColon, ":", 8},
        {K::kEnd, "", 9}}},
      {"| |= = += -= *=",
       {{K::kPipe, "|", 0},
        {K::kUpdateAssign, "|=", 2},
        {K::kAssign, "=", 5},
        {K::kAddAssign, "+=", 7},
        {K::kSubtractAssign, "-=", 10},
        {K::kMultiplyAssign, "*=", 13},
        {K::kEnd, "", 15}}},
      {"+-*/%//",
       {{K::kPlus, "+", 0},
        {K::kMinus, "-", 1},
        {K::kStar, "*", 2},
        {K::kSlash, "/", 3},
        {K::kPercent, "%", 4},
        {K::kAlternative, "//", 5},
        {K::kEnd, "", 7}}},
      {"== != < <= > >=",
       {{K::kEqual, "==", 0},
        {K::kNotEqual, "!=", 3},
        {K::kLess, "<", 6},
        {K::kLessEqual, "<=", 8},
        {K::kGreater, ">", 11},
        {K::kGreaterEqual, ">=", 13},
        {K::kEnd, "", 15}}},
      {"0x1Fg 1.5e+3 1. 1e 0x",
       {{K::kNumber, "0x1F", 0},
        {K::kIdentifier, "g", 4},
        {K::kNumber, "1.5e+3", 6},
        {K::kNumber, "1.", 13},
        {K::kNumber, "1e", 16},
        {K::kNumber, "0x", 19},
        {K::kEnd, "", 21}}},
      {".a # rest\n.b", {{K::kDot, ".", 0}, {K::kIdentifier, "a", 1}, {K::kEnd, "", 12}}},
      {"\xc3\xaa\xc3\xb5", {{K::kIdentifier, "\xc3\xaa\xc3\xb5", 0}, {K::kEnd, "", 4}}},
  };
  for (const Row& r : rows) EXPECT_EQ(Lex(r.text), r.want) << r.text;
}

TEST(OverrideLexer, Errors) {
  struct Row {
    std::string text;
    std::string error;
  };
  // A two-byte character fails at whichever byte fits no token: in `\xc3\xa9` the first byte
  // starts an identifier and the second is refused, hence column 2. An unterminated string is
  // reported at its opening quote.
  const Row rows[] = {
      {"!", "unexpected '!' at column 1"},
      {".a ! .b", "unexpected '!' at column 4"},
      {"a @", "unexpected '@' at column 3"},
      {"'x'", R"(unexpected '\'' at column 1)"},
      {"\x01", R"(unexpected '\x01' at column 1)"},
      {"a \x80", R"(unexpected '\u0080' at column 3)"},
      {"\xa1", "unexpected '\xc2\xa1' at column 1"},
      {"\xc3\xa9", "unexpected '\xc2\xa9' at column 2"},
      {R"(.a = "abc)", "unterminated string at column 6"},
      {R"("abc\")", "unterminated string at column 1"},
  };
  for (const Row& r : rows) {
    auto tokens = lexOverrideExpr(r.text);
    // Must stop here on success, because error() may be read only from a failed result.
    ASSERT_FALSE(tokens.has_value()) << r.text;
    EXPECT_EQ(tokens.error().Message(), r.error);
  }
}

}  // namespace
}  // namespace zelk::override
