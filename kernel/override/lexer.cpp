/*
 * Walks the text once from left to right and turns it into tokens, choosing a branch by the byte
 * at the cursor. lexOverrideExpr owns the cursor; the scan helpers only report where a string or
 * number ends, and the caller cuts the text there and moves on. Strings and numbers keep their
 * text undecoded, so judging them is left to the parser. A byte that starts no token stops the
 * walk with an error naming its column.
 */
#include "kernel/override/lexer.h"

#include "kernel/override/quote.h"

namespace zelk::override {
namespace {

using K = overrideTokenKind;

bool isSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 || c == 0xa0;
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The string's end: the first double quote not taken by a backslash; npos when there is none.
std::size_t scanOverrideString(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // A backslash takes the byte after it, so `\"` does not close the string; in `"abc\"` the
      // scan runs off the end and reports npos.
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Consumes what looks like a number; the parser judges the text.
std::size_t scanOverrideNumber(std::string_view text, std::size_t i) {
  // Reading past the end gives 0, which matches none of the tests below, so they need no bounds
  // checks of their own.
  auto at = [&](std::size_t k) -> unsigned char { return k < text.size() ? text[k] : 0; };
  if (at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X')) {
    i += 2;
    while (isHexDigit(at(i))) ++i;
    return i;
  }
  while (isDigit(at(i))) ++i;
  if (at(i) == '.') {
    ++i;
    while (isDigit(at(i))) ++i;
  }
  // The exponent's digits are not required: `1e` comes out whole as one token, and
  // parseOverrideNumber refuses it.
  if (at(i) == 'e' || at(i) == 'E') {
    ++i;
    if (at(i) == '+' || at(i) == '-') ++i;
    while (isDigit(at(i))) ++i;
  }
  return i;
}

struct TwoByte {
  char first;
  char second;
  K pair;
  K single;
};

// Each first byte has one row, so the search can stop at the first match. `!` has no row because
// it is no token on its own.
constexpr TwoByte kOperators[] = {
    {'|', '=', K::kUpdateAssign, K::kPipe},    {'+', '=', K::kAddAssign, K::kPlus},
    {'-', '=', K::kSubtractAssign, K::kMinus}, {'*', '=', K::kMultiplyAssign, K::kStar},
    {'/', '/', K::kAlternative, K::kSlash},    {'=', '=', K::kEqual, K::kAssign},
    {'<', '=', K::kLessEqual, K::kLess},       {'>', '=', K::kGreaterEqual, K::kGreater},
};

bool singleByteToken(char c, K& kind) {
  switch (c) {
    case '.':
      kind = K::kDot;
      return true;
    case '(':
      kind = K::kLeftParen;
      return true;
    case ')':
      kind = K::kRightParen;
      return true;
    case '[':
      kind = K::kLeftBracket;
      return true;
    case ']':
      kind = K::kRightBracket;
      return true;
    case '{':
      kind = K::kLeftBrace;
      return true;
    case '}':
      kind = K::kRightBrace;
      return true;
    case ',':
      kind = K::kComma;
      return true;
    case ';':
      kind = K::kSemicolon;
      return true;
    case ':':
      kind = K::kColon;
      return true;
    case '%':
      kind = K::kPercent;
      return true;
    case '~':
      // The parser reads this identifier as null.
      kind = K::kIdentifier;
      return true;
    default:
      return false;
  }
}

Error unexpectedByte(unsigned char c, std::size_t pos) {
  return Errorf("unexpected {} at column {}", quoteOverrideByte(c), pos + 1);
}

}  // namespace

bool isOverrideIdentifierStart(unsigned char c) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 0xaa || c == 0xb5 || c == 0xba ||
         (c >= 0xc0 && c <= 0xd6) || (c >= 0xd8 && c <= 0xf6) || c >= 0xf8;
}

// A hyphen continues a name, so `a-1` is one identifier and a subtraction needs a space before the
// minus.
bool isOverrideIdentifierPart(unsigned char c) { return isOverrideIdentifierStart(c) || isDigit(c) || c == '-'; }

Result<std::vector<overrideToken>> lexOverrideExpr(std::string_view text) {
  std::vector<overrideToken> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = text[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    if (c == '#') break;
    if (c == '"') {
      std::size_t end = scanOverrideString(text, i);
      if (end == std::string_view::npos) return Failf("unterminated string at column {}", i + 1);
      // The text goes in without its quotes and with its escapes as written, while the position is
      // that of the opening quote; the content therefore starts at pos + 1.
      tokens.push_back({K::kString, std::string(text.substr(i + 1, end - i - 1)), i});
      i = end + 1;
      continue;
    }
    // Stays unset when singleByteToken returns false, so it may be read only inside the branch.
    K kind;
    if (singleByteToken(static_cast<char>(c), kind)) {
      tokens.push_back({kind, std::string(1, static_cast<char>(c)), i});
      ++i;
      continue;
    }
    bool matched = false;
    for (const TwoByte& op : kOperators) {
      if (c != static_cast<unsigned char>(op.first)) continue;
      // The longer operator wins: `===` becomes `==` and `=`.
      if (i + 1 < text.size() && text[i + 1] == op.second) {
        tokens.push_back({op.pair, std::string(text.substr(i, 2)), i});
        i += 2;
      } else {
        tokens.push_back({op.single, std::string(1, static_cast<char>(c)), i});
        ++i;
      }
      matched = true;
      break;
    }
    if (matched) continue;
    if (c == '!') {
      if (i + 1 < text.size() && text[i + 1] == '=') {
        tokens.push_back({K::kNotEqual, "!=", i});
        i += 2;
        continue;
      }
      return Fail(unexpectedByte(c, i));
    }
    if (isDigit(c)) {
      std::size_t end = scanOverrideNumber(text, i);
      tokens.push_back({K::kNumber, std::string(text.substr(i, end - i)), i});
      i = end;
      continue;
    }
    if (isOverrideIdentifierStart(c)) {
      std::size_t end = i + 1;
      while (end < text.size() && isOverrideIdentifierPart(text[end])) ++end;
      tokens.push_back({K::kIdentifier, std::string(text.substr(i, end - i)), i});
      i = end;
      continue;
    }
    return Fail(unexpectedByte(c, i));
  }
  tokens.push_back({K::kEnd, "", text.size()});
  return tokens;
}

}  // namespace zelk::override
