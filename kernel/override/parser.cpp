/*
 * Turns the lexer's tokens into statement trees by recursive descent. parse() collects statements
 * separated by pipes, and a look-ahead tells assignments from filters. Values pass through one
 * method per precedence level, from parseValue down to parsePrimary, which climbs back up for
 * parentheses, calls, arrays and maps. The methods share the cursor pos_, which look-aheads put
 * back, and the nesting count depth_, where each successful enter() needs its leave(). Code inside
 * a string's `\(...)` is lexed and parsed by a new parser that takes over the current depth.
 */
#include "kernel/override/parser.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "kernel/override/lexer.h"
#include "kernel/override/quote.h"

namespace zelk::override {
namespace {

using K = overrideTokenKind;

// The list a name stands in decides which node parseCall builds, and a name in neither list is a
// syntax error. A new function must therefore be entered in one of them before an expression can
// call it.
constexpr std::string_view kStreamFunctions[] = {"map",        "filter",     "all_c",        "any_c",
                                                 "map_values", "to_entries", "from_entries", "with_entries"};
constexpr std::string_view kPlainFunctions[] = {"not",      "sub",      "all",      "any",     "has",     "test",
                                                "trim",     "type",     "join",     "keys",    "sort",    "split",
                                                "select",   "unique",   "upcase",   "length",  "flatten", "reverse",
                                                "tonumber", "tostring", "contains", "downcase"};

// Accepts an optional minus and at least one decimal digit, so `-`, `1.5` and `0x1` are refused
// although the lexer can hand over such number texts.
bool isDecimalIndex(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Replaces every backslash-quote pair of an interpolation's raw text by a plain quote.
std::string unescapeQuotes(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Code inside a string has to write its own quotes as `\"`. Taking that one layer off turns
    // `.a + \"x\"` into `.a + "x"`, which can be lexed again; other backslashes stay for the
    // second pass to decode.
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '"') {
      out += '"';
      ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// The offset of the `)` that closes an interpolation opened just before `start`.
std::size_t findOverrideInterpolationEnd(std::string_view raw, std::size_t start) {
  // Counts the parentheses opened since `start`; the opening one of the interpolation is not
  // included, so a `)` met at depth 0 is the closing one. For `\((.a))b` and start 2, the `)` at 5
  // brings the depth back to 0 and the one at 6 is returned.
  int depth = 0;
  for (std::size_t i = start; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      std::size_t j = i + 1;
      while (j < raw.size() && !(raw[j] == '"' && raw[j - 1] != '\\')) ++j;
      if (j >= raw.size()) return std::string_view::npos;
      i = j;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return i;
      --depth;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool isOverrideStreamFunction(std::string_view name) {
  for (auto n : kStreamFunctions) {
    if (n == name) return true;
  }
  return false;
}

bool isOverridePlainFunction(std::string_view name) {
  for (auto n : kPlainFunctions) {
    if (n == name) return true;
  }
  return false;
}

// `column` is the one-based column of the first raw byte, so a caller that passes a slice has to
// add the slice's offset.
Result<std::string> decodeOverrideString(std::string_view raw, std::size_t column) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    // A backslash in last place has nothing to escape, and the read below would go past the end.
    if (i + 1 >= raw.size()) return Failf("invalid string escape at column {}", column + i);
    char next = raw[++i];
    if (next == '"' || next == '\\') {
      out += next;
    } else if (next == 'n') {
      out += '\n';
    } else {
      // Unknown escapes keep their backslash, so a pattern may be written as `\d` or `\\d` with
      // the same result. `\t` likewise stays two characters and does not become a tab.
      out += '\\';
      out += next;
    }
  }
  return out;
}

// Gives an integer for hex and plain decimal text and a double once a `.` or an exponent appears.
// In each case the conversion must use up the whole text, which is how half-finished numbers from
// the lexer are refused.
Result<structure::Value> parseOverrideNumber(std::string_view text) {
  auto invalid = [&] { return Failf("invalid number {}", quoteOverrideText(text)); };
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && body.front() == '-') {
    negative = true;
    body.remove_prefix(1);
  }
  // Hex has to be recognised before the test for `.` and `e`, because `e` is also a hex digit:
  // `0x1e` would otherwise be taken for a floating-point number.
  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    std::string_view digits = body.substr(2);
    if (digits.empty()) return invalid();
    std::uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, 16);
    if (ec != std::errc() || p != digits.data() + digits.size()) return invalid();
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (negative) {
      // The negative range reaches one further than the positive one, so a magnitude of 2^63 is
      // allowed here and gives the smallest int64. The subtraction is done unsigned, where it
      // wraps without overflow: for `-0x10` it gives 2^64 - 16, which converts to -16.
      if (magnitude > kMax + 1) return invalid();
      return structure::Value(static_cast<std::int64_t>(0 - magnitude));
    }
    if (magnitude > kMax) return invalid();
    return structure::Value(static_cast<std::int64_t>(magnitude));
  }
  if (body.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t v = 0;
    // Converts the text with its sign, so the smallest int64 is accepted; a value outside the
    // range fails through ec.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    if (ec != std::errc() || p != text.data() + text.size() || body.empty()) return invalid();
    return structure::Value(v);
  }
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // `1e` is refused because the conversion stops before the `e`, and `1e999` because it is out of
  // range; `1.` passes as 1.0.
  if (ec != std::errc() || p != text.data() + text.size()) return invalid();
  return structure::Value(d);
}

// Looking past the end gives the last token again. The list must not be empty, which the lexer
// ensures by closing it with an end token, so callers can look ahead without checking the length.
const overrideToken& overrideExprParser::peek(std::size_t ahead) const {
  std::size_t i = pos_ + ahead;
  return i < tokens_.size() ? tokens_[i] : tokens_.back();
}

Error overrideExprParser::errorAt(const overrideToken& t, std::string_view message) const {
  return Errorf("column {}: {}", t.pos + 1, message);
}

Result<void> overrideExprParser::enter() {
  // A refused level is taken back at once, so a caller must call leave() only after enter() has
  // succeeded.
  if (++depth_ > kMaxOverrideNesting) {
    --depth_;
    return Fail(errorHere("expression nests too deeply"));
  }
  return {};
}

Result<std::vector<overrideStatement>> overrideExprParser::parse() {
  // Text made up of blanks or a comment also ends up here, since the lexer drops both.
  if (at(K::kEnd)) return Fail(Error("expression is empty"));
  std::vector<overrideStatement> statements;
  auto first = parseStatement();
  if (!first) return Fail(first.error());
  statements.push_back(std::move(*first));
  // The pipes seen here follow an assignment or a del. A filter takes the pipes after it as stages
  // of its own pipeline, so `.a = 1 | .b = 2` is two statements while `select(.x) | .b = 2` is
  // one.
  while (at(K::kPipe)) {
    advance();
    if (at(K::kEnd)) return Fail(errorHere("expected expression after pipe"));
    auto next = parseStatement();
    if (!next) return Fail(next.error());
    statements.push_back(std::move(*next));
  }
  if (!at(K::kEnd)) return Fail(errorHere(fmt::format("unexpected {}", quoteOverrideText(cur().text))));
  return statements;
}

// Reads a value and insists that nothing follows it; this is the entry for interpolated code,
// where del and parenthesised assignment targets are not available.
Result<overrideValueExpr> overrideExprParser::parseValueOnly() {
  auto e = parseUnion();
  if (!e) return e;
  if (!at(K::kEnd)) return Fail(errorHere(fmt::format("unexpected {}", quoteOverrideText(cur().text))));
  return e;
}

Result<overrideStatement> overrideExprParser::parseStatement() {
  if (atIdentifier("del")) return parseDelete();
  // The look-ahead leaves the cursor where it was, so the branch below reads the same tokens
  // again, this time keeping the result.
  if (startsAssignment()) {
    overrideAssignStatement st;
    if (at(K::kLeftParen)) {
      auto target = parseAssignmentTarget();
      if (!target) return Fail(target.error());
      st.target = std::make_shared<const overrideAssignmentTarget>(std::move(*target));
    } else {
      auto path = parsePath();
      if (!path) return Fail(path.error());
      st.path = std::move(*path);
    }
    if (!isOverrideAssignOperator(cur().kind)) {
      return Fail(errorHere("expected assignment operator after path"));
    }
    st.op = cur().kind;
    advance();
    // Without pipes the value ends before the next `|`, which parse() then takes as the start of
    // another statement.
    auto value = parseValue(false);
    if (!value) return Fail(value.error());
    st.value = std::move(*value);
    return st;
  }
  auto e = parseUnion();
  if (!e) return Fail(e.error());
  return overrideFilterStatement{std::move(*e)};
}

Result<overrideStatement> overrideExprParser::parseDelete() {
  advance();
  if (!at(K::kLeftParen)) return Fail(errorHere("expected '(' after del"));
  advance();
  overrideDeleteStatement st;
  while (true) {
    auto path = parsePath();
    if (!path) return Fail(path.error());
    st.paths.push_back(std::move(*path));
    if (!at(K::kComma)) break;
    advance();
  }
  if (!at(K::kRightParen)) return Fail(errorHere("expected ')' after del arguments"));
  advance();
  // A path without segments means the entry itself, which cannot be removed; this also refuses
  // `del(.a, .)`, where other paths are fine.
  for (const overridePath& p : st.paths) {
    if (p.IsRoot()) return Fail(errorHere("del(.) cannot be represented by a mapping override"));
  }
  return st;
}

bool overrideExprParser::startsAssignment() {
  const std::size_t start = pos_;
  if (at(K::kDot)) {
    auto path = parsePath();
    // A path with a syntax error answers no, and the filter parser then meets the same tokens and
    // reports the error.
    bool yes = path.has_value() && isOverrideAssignOperator(cur().kind);
    pos_ = start;
    return yes;
  }
  if (!at(K::kLeftParen)) return false;
  int depth = 0;
  // Finds the parenthesis matching the first one and looks at the token after it. In `(.a |
  // select(.b)) = 1` the depth goes 1, 2, 1, 0 and `=` follows, so it is an assignment; `(.a, .b)
  // | length` is not.
  for (std::size_t i = pos_; i < tokens_.size(); ++i) {
    if (tokens_[i].kind == K::kLeftParen) {
      ++depth;
    } else if (tokens_[i].kind == K::kRightParen && --depth == 0) {
      return i + 1 < tokens_.size() && isOverrideAssignOperator(tokens_[i + 1].kind);
    }
  }
  return false;
}

// Reads the stages between the parentheses, each either a path to step into or a select that
// filters what the stages before it reached.
Result<overrideAssignmentTarget> overrideExprParser::parseAssignmentTarget() {
  if (!at(K::kLeftParen)) return Fail(errorHere("expected '('"));
  advance();
  overrideAssignmentTarget target;
  bool hasPath = false;
  while (true) {
    overrideTargetStage stage;
    if (atIdentifier("select")) {
      advance();
      if (!at(K::kLeftParen)) return Fail(errorHere("expected '(' after select"));
      advance();
      auto cond = parseValue(true);
      if (!cond) return Fail(cond.error());
      if (!at(K::kRightParen)) return Fail(errorHere("expected ')' after select condition"));
      advance();
      stage.condition = std::move(*cond);
    } else {
      auto path = parsePath();
      if (!path) return Fail(path.error());
      stage.path = std::make_shared<const overridePath>(std::move(*path));
      hasPath = true;
    }
    target.stages.push_back(std::move(stage));
    if (!at(K::kPipe)) break;
    advance();
  }
  if (!at(K::kRightParen)) return Fail(errorHere("expected ')' after assignment path"));
  advance();
  // A target made only of select stages names no place to write to.
  if (!hasPath) return Fail(errorHere("conditional assignment must select a path"));
  return target;
}

// The comma binds more loosely than the pipe here: `.a | .b, .c` is the union of `.a | .b` and
// `.c`. Arguments, arrays and maps call parseValue instead, so their commas separate items, and a
// union inside them needs parentheses. A single value is returned without a union node around it.
Result<overrideValueExpr> overrideExprParser::parseUnion() {
  auto first = parseValue(true);
  if (!first || !at(K::kComma)) return first;
  overrideUnionExpr u;
  u.values.push_back(std::move(*first));
  while (at(K::kComma)) {
    advance();
    auto next = parseValue(true);
    if (!next) return next;
    u.values.push_back(std::move(*next));
  }
  return makeOverrideExpr(std::move(u));
}

// With `pipes` false this stops before a pipe and also before `or` and `and`, because it starts at
// parseAlternative. The right side of an assignment is read this way, so `.a = (.b or .c)` needs
// its parentheses.
Result<overrideValueExpr> overrideExprParser::parseValue(bool pipes) {
  if (auto ok = enter(); !ok) return Fail(ok.error());
  // Gives the level back on each return below, failures included. It is created after enter() has
  // succeeded, so a refused level is not given back twice.
  struct Leave {
    overrideExprParser* p;
    ~Leave() { p->leave(); }
  } leaveOnExit{this};
  auto stage = [&]() -> Result<overrideValueExpr> {
    bool applied = false;
    auto update = tryValueUpdate(applied);
    // An error or a finished update ends the stage; otherwise nothing was consumed and the
    // ordinary operators are tried from the same token.
    if (applied || !update) return update;
    return pipes ? parseOr() : parseAlternative();
  };
  auto first = stage();
  if (!first || !pipes || !at(K::kPipe)) return first;
  overridePipelineExpr pipeline;
  pipeline.stages.push_back(std::move(*first));
  while (at(K::kPipe)) {
    advance();
    auto next = stage();
    if (!next) return next;
    pipeline.stages.push_back(std::move(*next));
  }
  return makeOverrideExpr(std::move(pipeline));
}

// With `applied` false the empty result only means that there is no update here, and the cursor is
// back at the dot. With `applied` true the result is the update or the error met in its value.
Result<overrideValueExpr> overrideExprParser::tryValueUpdate(bool& applied) {
  applied = false;
  if (!at(K::kDot)) return overrideValueExpr{};
  const std::size_t start = pos_;
  auto path = parsePath();
  // A broken path is rewound as well, so the ordinary path parser reports its error.
  if (!path || !isOverrideAssignOperator(cur().kind)) {
    pos_ = start;
    return overrideValueExpr{};
  }
  applied = true;
  overrideValueUpdateExpr update;
  update.path = std::move(*path);
  update.op = cur().kind;
  advance();
  // The value may be an update in turn, so `.a = .b = 1` groups to the right.
  auto value = parseValue(false);
  if (!value) return value;
  update.value = std::move(*value);
  return makeOverrideExpr(std::move(update));
}

// Parses `operand (op operand)*` into left-nested binary nodes. Every operator of the chain
// counts as one level of nesting, since the tree grows one level deeper with each.
template <class IsOperator>
Result<overrideValueExpr> overrideExprParser::parseChain(Result<overrideValueExpr> (overrideExprParser::*operand)(),
                                                         IsOperator isOperator) {
  // For `1 - 2 - 3` the loop first builds `1 - 2` and then makes it the left side of the second
  // node, so the result is -4 and not 2. Both levels are held until the end, which lets operands
  // further right count them too.
  auto result = (this->*operand)();
  int levels = 0;
  while (result && isOperator()) {
    std::string op = cur().text;
    if (auto ok = enter(); !ok) {
      result = Fail(ok.error());
      break;
    }
    ++levels;
    advance();
    auto right = (this->*operand)();
    if (!right) {
      result = std::move(right);
      break;
    }
    result = makeOverrideExpr(overrideBinaryExpr{std::move(op), std::move(*result), std::move(*right)});
  }
  // Runs after a failure as well, and gives back just the levels that were granted.
  for (int i = 0; i < levels; ++i) leave();
  return result;
}

// The loosest operator level; each method from here to parseMultiplicative names the next tighter
// one as its operand, so moving an operator to another method changes its grouping. `or` and `and`
// are ordinary identifiers to the lexer and are recognised by their text.
Result<overrideValueExpr> overrideExprParser::parseOr() {
  return parseChain(&overrideExprParser::parseAnd, [this] { return atIdentifier("or"); });
}

Result<overrideValueExpr> overrideExprParser::parseAnd() {
  return parseChain(&overrideExprParser::parseAlternative, [this] { return atIdentifier("and"); });
}

// Its operands are whole comparisons, so `.a // .b == 1` groups as `.a // (.b == 1)`.
Result<overrideValueExpr> overrideExprParser::parseAlternative() {
  return parseChain(&overrideExprParser::parseComparison, [this] { return at(K::kAlternative); });
}

Result<overrideValueExpr> overrideExprParser::parseComparison() {
  return parseChain(&overrideExprParser::parseAdditive, [this] { return isOverrideComparison(cur().kind); });
}

Result<overrideValueExpr> overrideExprParser::parseAdditive() {
  return parseChain(&overrideExprParser::parseMultiplicative, [this] { return at(K::kPlus) || at(K::kMinus); });
}

Result<overrideValueExpr> overrideExprParser::parseMultiplicative() {
  return parseChain(&overrideExprParser::parseUnary,
                    [this] { return at(K::kStar) || at(K::kSlash) || at(K::kPercent); });
}

Result<overrideValueExpr> overrideExprParser::parseUnary() {
  if (!at(K::kMinus)) return parsePrimary();
  // The minus has to stand right before a number token, so `-.a` is refused; `0 - .a` can be
  // written instead.
  if (peek(1).kind != K::kNumber) {
    return Fail(errorHere("unary '-' is only supported for number literals"));
  }
  const overrideToken& minus = cur();
  advance();
  // The sign is joined to the digits before conversion, because 9223372036854775808 alone does not
  // fit an int64 while its negative does.
  std::string text = "-" + cur().text;
  auto v = parseOverrideNumber(text);
  if (!v) return Fail(errorAt(minus, v.error().Message()));
  advance();
  return makeOverrideExpr(overrideLiteralExpr{std::move(*v)});
}

Result<overrideValueExpr> overrideExprParser::parsePrimary() {
  // Refers to an element of tokens_ and stays usable after advance(), which moves the cursor and
  // leaves the list alone.
  const overrideToken& t = cur();
  switch (t.kind) {
    case K::kDot: {
      auto path = parsePath();
      if (!path) return Fail(path.error());
      return makeOverrideExpr(overridePathExpr{std::move(*path)});
    }
    case K::kIdentifier:
      // These words are tested before parseCall, so they cannot serve as function names. After a
      // dot they are still field names, since parsePath reads those itself.
      if (t.text == "null" || t.text == "~") {
        advance();
        return makeOverrideExpr(overrideLiteralExpr{structure::Value()});
      }
      if (t.text == "true" || t.text == "false") {
        bool b = t.text == "true";
        advance();
        return makeOverrideExpr(overrideLiteralExpr{structure::Value(b)});
      }
      return parseCall();
    case K::kString: {
      const overrideToken& s = t;
      advance();
      return parseString(s);
    }
    case K::kNumber: {
      auto v = parseOverrideNumber(t.text);
      if (!v) return Fail(errorHere(v.error().Message()));
      advance();
      return makeOverrideExpr(overrideLiteralExpr{std::move(*v)});
    }
    case K::kLeftParen: {
      advance();
      // Parentheses leave no node of their own; they only restart at the loosest level, where
      // commas and pipes are allowed again.
      auto inner = parseUnion();
      if (!inner) return inner;
      if (!at(K::kRightParen)) return Fail(errorHere("expected ')'"));
      advance();
      return inner;
    }
    case K::kLeftBracket:
      return parseArray();
    case K::kLeftBrace:
      return parseMap();
    default:
      return Fail(errorHere("expected value"));
  }
}

// The parentheses are optional, so `length` and `length()` give the same node without arguments.
// The number of arguments is not checked here.
Result<overrideValueExpr> overrideExprParser::parseCall() {
  const overrideToken& name = cur();
  advance();
  std::vector<overrideValueExpr> args;
  if (at(K::kLeftParen)) {
    advance();
    if (at(K::kRightParen)) {
      advance();
    } else {
      while (true) {
        auto arg = parseValue(true);
        if (!arg) return arg;
        args.push_back(std::move(*arg));
        // Comma and semicolon are equal as separators, so `sub("a"; "b")` and `sub("a", "b")` read
        // the same.
        if (!at(K::kComma) && !at(K::kSemicolon)) break;
        advance();
      }
      if (!at(K::kRightParen)) return Fail(errorHere("expected ')' after function arguments"));
      advance();
    }
  }
  // The name is looked up after the arguments are read, so an error inside them is reported before
  // an unknown name.
  if (isOverrideStreamFunction(name.text)) {
    return makeOverrideExpr(overrideStreamFunctionExpr{name.text, std::move(args)});
  }
  if (isOverridePlainFunction(name.text)) {
    return makeOverrideExpr(overrideFunctionExpr{name.text, std::move(args)});
  }
  return Fail(errorAt(name, fmt::format("unknown function {}", quoteOverrideText(name.text))));
}

Result<overrideValueExpr> overrideExprParser::parseArray() {
  advance();
  overrideArrayExpr array;
  if (at(K::kRightBracket)) {
    advance();
    return makeOverrideExpr(std::move(array));
  }
  // A comma must be followed by another value: `[1,]` fails with "expected value" at the bracket.
  while (true) {
    auto v = parseValue(true);
    if (!v) return v;
    array.values.push_back(std::move(*v));
    if (!at(K::kComma)) break;
    advance();
  }
  if (!at(K::kRightBracket)) return Fail(errorHere("expected ']' after array"));
  advance();
  return makeOverrideExpr(std::move(array));
}

Result<overrideValueExpr> overrideExprParser::parseMap() {
  advance();
  overrideMapExpr map;
  if (at(K::kRightBrace)) {
    advance();
    return makeOverrideExpr(std::move(map));
  }
  while (true) {
    if (!at(K::kString)) return Fail(errorHere("expected quoted map key"));
    // pos is the zero-based offset of the opening quote, so adding 2 gives the one-based column of
    // the key's first byte. Keys are decoded but not interpolated: `\(` in a key stays as written.
    auto key = decodeOverrideString(cur().text, cur().pos + 2);
    if (!key) return Fail(key.error());
    advance();
    if (!at(K::kColon)) return Fail(errorHere("expected ':' after map key"));
    advance();
    auto v = parseValue(true);
    if (!v) return v;
    // A repeated key is not refused here; both pairs are kept in the order written.
    map.entries.push_back({std::move(*key), std::move(*v)});
    if (!at(K::kComma)) break;
    advance();
  }
  if (!at(K::kRightBrace)) return Fail(errorHere("expected '}' after map"));
  advance();
  return makeOverrideExpr(std::move(map));
}

// Cuts the raw text into literal parts and `\(...)` parts, with `segment` marking where the
// current literal began. For `a\(.b)c` the literal `a` ends at 1, the closing parenthesis is found
// at 5, `.b` is parsed on its own, and the last literal starts at 6.
Result<overrideValueExpr> overrideExprParser::parseString(const overrideToken& t) {
  const std::string_view raw = t.text;
  const std::size_t column = t.pos + 2;  // of the raw text's first byte
  overrideStringExpr str;
  bool interpolated = false;
  std::size_t segment = 0;
  auto addLiteral = [&](std::size_t end) -> Result<void> {
    auto lit = decodeOverrideString(raw.substr(segment, end - segment), column + segment);
    if (!lit) return Fail(lit.error());
    // Empty literals are dropped, so a string that starts with an interpolation has no blank part
    // before it.
    if (!lit->empty()) str.parts.push_back({std::move(*lit), nullptr});
    return {};
  };
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      ++i;
      continue;
    }
    // Steps over the escaped byte as well, so in `\\(` the second backslash cannot open an
    // interpolation.
    if (raw[i + 1] != '(') {
      i += 2;
      continue;
    }
    if (auto ok = addLiteral(i); !ok) return Fail(ok.error());
    std::size_t end = findOverrideInterpolationEnd(raw, i + 2);
    if (end == std::string_view::npos) return Fail(errorAt(t, "unterminated interpolation"));
    // The depth is passed on so that strings nested within interpolations count against the same
    // limit instead of starting from zero.
    auto inner = parseOverrideValueExpr(unescapeQuotes(raw.substr(i + 2, end - i - 2)), depth_ + 1);
    if (!inner) {
      // The outer column is that of the string, while a column in the inner message counts from
      // the start of the interpolated code.
      return Fail(errorAt(t, fmt::format("invalid interpolation: {}", inner.error().Message())));
    }
    str.parts.push_back({"", std::move(*inner)});
    interpolated = true;
    i = end + 1;
    segment = i;
  }
  // Without interpolation the string becomes a plain literal, and this is also where the empty
  // string gets its value.
  if (!interpolated) {
    auto text = decodeOverrideString(raw, column);
    if (!text) return Fail(text.error());
    return makeOverrideExpr(overrideLiteralExpr{structure::Value(std::move(*text))});
  }
  // Adds what follows the last interpolation.
  if (auto ok = addLiteral(raw.size()); !ok) return Fail(ok.error());
  return makeOverrideExpr(std::move(str));
}

Result<overridePath> overrideExprParser::parsePath() {
  if (!at(K::kDot)) return Fail(errorHere("expected path starting with '.'"));
  advance();
  overridePath path;
  auto fieldName = [&]() -> Result<std::string> {
    if (at(K::kIdentifier)) return cur().text;
    return decodeOverrideString(cur().text, cur().pos + 2);
  };
  auto addField = [&]() -> Result<void> {
    auto key = fieldName();
    if (!key) return Fail(key.error());
    path.segments.push_back({overridePathField, std::move(*key), 0});
    advance();
    return {};
  };
  // Nothing has to follow the first dot: `.` alone leaves the list of segments empty and stands
  // for the root, and in `.[0]` the loop goes straight to the bracket.
  if (at(K::kIdentifier) || at(K::kString)) {
    if (auto ok = addField(); !ok) return Fail(ok.error());
  }
  // Tokens are read here without regard to the blanks between them, so `.a .b` is the same path as
  // `.a.b`.
  while (true) {
    // Updates and deletions walk a path recursively, one level per segment.
    if (path.segments.size() > static_cast<std::size_t>(kMaxOverrideNesting)) {
      return Fail(errorHere("expression nests too deeply"));
    }
    if (at(K::kDot)) {
      advance();
      // Later dots need a name, so `.a[0]` is accepted while `.a.[0]` is not.
      if (!at(K::kIdentifier) && !at(K::kString)) {
        return Fail(errorHere("expected field name after '.'"));
      }
      if (auto ok = addField(); !ok) return Fail(ok.error());
      continue;
    }
    if (!at(K::kLeftBracket)) break;
    advance();
    if (at(K::kRightBracket)) {
      advance();
      path.segments.push_back({overridePathIterate, "", 0});
      continue;
    }
    // A name in brackets is a field, with or without quotes, so `.a[b]` equals `.a.b`; quotes are
    // needed for names the lexer would split.
    if (at(K::kIdentifier) || at(K::kString)) {
      if (auto ok = addField(); !ok) return Fail(ok.error());
    } else if (at(K::kNumber) || at(K::kMinus)) {
      // Kept so that an error points at the minus when there is one.
      const overrideToken& first = cur();
      std::string text;
      if (at(K::kMinus)) {
        advance();
        if (!at(K::kNumber)) return Fail(errorHere("expected array index after '-'"));
        text = "-";
      }
      text += cur().text;
      std::int64_t index = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), index, 10);
      // The number token may hold `1.5` or `0x1`, which are values but not indexes; an index too
      // large for an int64 fails here too.
      if (!isDecimalIndex(text) || ec != std::errc() || p != text.data() + text.size()) {
        return Fail(errorAt(first, fmt::format("invalid array index {}", quoteOverrideText(text))));
      }
      advance();
      path.segments.push_back({overridePathIndex, "", index});
    } else {
      return Fail(errorHere("expected field name or array index"));
    }
    if (!at(K::kRightBracket)) return Fail(errorHere("expected ']' after path index"));
    advance();
  }
  return path;
}

// Starts a separate parser on its own token list; `depth` is the nesting already used up by the
// caller. Empty text fails with "expected value", so `\()` is an error.
Result<overrideValueExpr> parseOverrideValueExpr(std::string_view text, int depth) {
  auto tokens = lexOverrideExpr(text);
  if (!tokens) return Fail(tokens.error());
  overrideExprParser parser(std::move(*tokens), depth);
  return parser.parseValueOnly();
}

}  // namespace zelk::override
