/*
 * Checks the override parser by turning each parsed tree into a short text and comparing it with
 * the text a table row expects. Parse runs NewOverrideExpr on the source, then joins the Dump of
 * the resulting statements with " ; ", or returns "error: " plus the message, so trees and
 * failures are both compared as plain strings. The Dump overloads call one another down the tree:
 * statement, then value expression, then path. The last two tests cover string decoding called
 * directly and the nesting limit.
 */
#include "kernel/override/parser.h"

#include <gtest/gtest.h>

#include "kernel/override/override_expr.h"
#include "kernel/override/value.h"

namespace zelk::override {
namespace {

// A compact, unambiguous rendering of a tree, so that a table can say what a text parses to.
std::string Dump(const overrideValueExpr& e);

// Puts a space before each element, not between them, so callers append the result straight after
// a node's name and an empty list leaves no gap: `{}` gives "(map)".
std::string DumpList(const std::vector<overrideValueExpr>& list) {
  std::string out;
  for (const auto& e : list) out += " " + Dump(e);
  return out;
}

// Shows the path in its own text form, not as it was typed: `.["x"]` reads ".x" and `. [0]` reads
// ".[0]".
std::string Dump(const overridePath& p) { return p.String(); }

// std::visit needs an overload for each node kind the variant can hold, so adding a kind to the
// tree breaks this build until V handles it. `e` is dereferenced unchecked and must not be null.
std::string Dump(const overrideValueExpr& e) {
  struct V {
    std::string operator()(const overridePipelineExpr& p) const { return "(pipe" + DumpList(p.stages) + ")"; }
    std::string operator()(const overrideUnionExpr& u) const { return "(union" + DumpList(u.values) + ")"; }
    // Operator first and parentheses around the whole show the grouping: `1 < 2 == true` gives
    // "(== (< !!int:1 !!int:2) !!bool:true)".
    std::string operator()(const overrideBinaryExpr& b) const {
      return "(" + b.op + " " + Dump(b.left) + " " + Dump(b.right) + ")";
    }
    std::string operator()(const overrideFunctionExpr& f) const { return "(fn " + f.name + DumpList(f.args) + ")"; }
    std::string operator()(const overrideStreamFunctionExpr& f) const {
      return "(stream " + f.name + DumpList(f.args) + ")";
    }
    std::string operator()(const overridePathExpr& p) const { return Dump(p.path); }
    // The type tag separates values whose text is the same: `1` gives "!!int:1" but `1.` gives
    // "!!float:1".
    std::string operator()(const overrideLiteralExpr& l) const {
      return overrideType(l.value) + ":" + overrideText(l.value);
    }
    std::string operator()(const overrideStringExpr& s) const {
      std::string out = "(str";
      for (const auto& part : s.parts) {
        // A part with an expression is dumped as that expression; otherwise its literal goes in
        // single quotes, so `"a\(.x)b"` gives "(str 'a' .x 'b')".
        out += " " + (part.expression ? Dump(part.expression) : "'" + part.literal + "'");
      }
      return out + ")";
    }
    std::string operator()(const overrideArrayExpr& a) const { return "(array" + DumpList(a.values) + ")"; }
    std::string operator()(const overrideMapExpr& m) const {
      std::string out = "(map";
      // Entries are listed as stored, so the test sees that the parser keeps duplicate keys:
      // `{"a": 1, "a": 2}` shows both.
      for (const auto& entry : m.entries) out += " " + entry.key + ":" + Dump(entry.value);
      return out + ")";
    }
    std::string operator()(const overrideValueUpdateExpr& u) const {
      return "(update " + Dump(u.path) + " " + std::string(overrideAssignOperatorText(u.op)) + " " + Dump(u.value) +
             ")";
    }
  };
  return std::visit(V{}, e->node);
}

std::string Dump(const overrideStatement& st) {
  if (const auto* a = std::get_if<overrideAssignStatement>(&st)) {
    std::string left;
    // A parenthesised left side fills `target`; a bare path such as `.a` leaves it empty and uses
    // `path`. Hence `(.x) = .name` dumps as "(target .x)", not ".x".
    if (a->target) {
      left = "(target";
      for (const auto& stage : a->target->stages) {
        // A stage is either a path or a select condition, so `condition` is read when `path` is
        // not set.
        left += " " + (stage.path ? Dump(*stage.path) : "(select " + Dump(stage.condition) + ")");
      }
      left += ")";
    } else {
      left = Dump(a->path);
    }
    return "assign " + left + " " + std::string(overrideAssignOperatorText(a->op)) + " " + Dump(a->value);
  }
  if (const auto* d = std::get_if<overrideDeleteStatement>(&st)) {
    std::string out = "del";
    for (const auto& p : d->paths) out += " " + Dump(p);
    return out;
  }
  // std::get throws if the statement holds anything else, so a new statement kind needs its own
  // branch above.
  return "filter " + Dump(std::get<overrideFilterStatement>(st).expression);
}

std::string Parse(std::string_view text) {
  auto e = NewOverrideExpr(text);
  if (!e) return "error: " + e.error().Message();
  std::string out;
  for (const auto& st : e->Statements()) out += (out.empty() ? "" : " ; ") + Dump(st);
  return out;
}

TEST(OverrideParser, Trees) {
  struct Row {
    std::string text;
    std::string tree;
  };
  // The rows pin how separators bind. After an assignment a pipe starts a new statement, while
  // after a plain value it extends that value, so `.a | .b = 2` is one filter with an update
  // inside. A pipe binds tighter than a comma: `1, 2 | 3` is the union of 1 and the pipe from 2 to
  // 3. A minus inside a name belongs to it, so `.a-1` is a field but `.a - 1` a subtraction.
  const Row rows[] = {
      {".a = 1 | .b = 2", "assign .a = !!int:1 ; assign .b = !!int:2"},
      {".a | .b = 2", "filter (pipe .a (update .b = !!int:2))"},
      {".a = .b | .c", "assign .a = .b ; filter .c"},
      {".a = (.b or .c)", "assign .a = (or .b .c)"},
      {R"x((.proxies[] | select(.type == "ss") | .udp) = true)x",
       "assign (target .proxies[] (select (== .type !!str:ss)) .udp) = !!bool:true"},
      {"del(.a, .b[0])", "del .a .b[0]"},
      {"1, 2 | 3", "filter (union !!int:1 (pipe !!int:2 !!int:3))"},
      {". [0]", "filter .[0]"},
      {".[0]", "filter .[0]"},
      {R"x(.a."b c"[0][] | .["x"] | .[1].x)x", "filter (pipe .a.b c[0][] .x .[1].x)"},
      {".skip-cert-verify", "filter .skip-cert-verify"},
      {".a - 1", "filter (- .a !!int:1)"},
      {".a-1", "filter .a-1"},
      {"-5", "filter !!int:-5"},
      {"1 - -5", "filter (- !!int:1 !!int:-5)"},
      {"0x1F, 0x1e, -0x10, 1e3, 1.", "filter (union !!int:31 !!int:30 !!int:-16 !!float:1000 !!float:1)"},
      {"-9223372036854775808", "filter !!int:-9223372036854775808"},
      {R"x({"a": 1, "a": 2})x", "filter (map a:!!int:1 a:!!int:2)"},
      {"{} | []", "filter (pipe (map) (array))"},
      {R"x("\(.name)")x", "filter (str .name)"},
      {R"x("a\(.x)b")x", "filter (str 'a' .x 'b')"},
      {R"x("a\"b\\c\n\q")x", "filter !!str:a\"b\\c\n\\q"},
      {R"x("x\(\"y\(.z)\")")x", "error: column 1: invalid interpolation: unterminated string at column 1"},
      {".a = 1 # comment\n.b = 2", "assign .a = !!int:1"},
      {"length, length()", "filter (union (fn length) (fn length))"},
      {"map(.a; .b), to_entries", "filter (union (stream map .a .b) (stream to_entries))"},
      {"1 + 2 * 3 - 4 % 2", "filter (- (+ !!int:1 (* !!int:2 !!int:3)) (% !!int:4 !!int:2))"},
      {"1 < 2 == true", "filter (== (< !!int:1 !!int:2) !!bool:true)"},
      {".a // .b or .c and .d", "filter (or (// .a .b) (and .c .d))"},
      {"null, ~, true, false", "filter (union !!null:null !!null:null !!bool:true !!bool:false)"},
      {".a |= . + 1 | .b", "assign .a |= (+ . !!int:1) ; filter .b"},
      {".l += [1] | .n -= 1 | .s *= 2", "assign .l += (array !!int:1) ; assign .n -= !!int:1 ; assign .s *= !!int:2"},
      {"(.x) = .name", "assign (target .x) = .name"},
      {".a = .b = 1", "assign .a = (update .b = !!int:1)"},
      {"[.a | .b, 1]", "filter (array (pipe .a .b) !!int:1)"},
      {"..a", "filter .a"},
  };
  for (const Row& r : rows) EXPECT_EQ(Parse(r.text), r.tree) << r.text;
}

TEST(OverrideParser, SyntaxErrors) {
  struct Row {
    std::string text;
    std::string error;
  };
  // With a limit of 256, the first 256 parentheses are accepted and the 257th fails, hence column
  // 257 in the last row.
  const std::string deep(300, '(');
  // When input ends too early, the column is one past the last byte: `.a |` has four bytes and
  // reports column 5. Errors inside an interpolation carry two columns, the outer string's and one
  // counted from the start of the inner text.
  const Row rows[] = {
      {"", "expression is empty"},
      {"   ", "expression is empty"},
      {"# only a comment", "expression is empty"},
      {".a = 1 |", "column 9: expected expression after pipe"},
      {".a |", "column 5: expected value"},
      {".a = 1 )", R"x(column 8: unexpected ")")x"},
      {".a = .b or .c", R"x(column 9: unexpected "or")x"},
      {". and true", R"x(column 7: unexpected "true")x"},
      {"true(1)", R"x(column 5: unexpected "(")x"},
      {"del .a", "column 5: expected '(' after del"},
      {"del(.a", "column 7: expected ')' after del arguments"},
      {"del(.)", "column 7: del(.) cannot be represented by a mapping override"},
      {"del(.a, .)", "column 11: del(.) cannot be represented by a mapping override"},
      {"del(a)", "column 5: expected path starting with '.'"},
      {"(.a 1) = 1", "column 5: expected ')' after assignment path"},
      {"(select .x) = 1", "column 9: expected '(' after select"},
      {"(select(.x 1)) = 1", "column 12: expected ')' after select condition"},
      {"(select(.x)) = 1", "column 14: conditional assignment must select a path"},
      {"(1) = 2", "column 2: expected path starting with '.'"},
      {"(.a | .b", "column 9: expected ')'"},
      {"..", "column 3: expected field name after '.'"},
      {".a.[0]", "column 4: expected field name after '.'"},
      {".a[-x]", "column 5: expected array index after '-'"},
      {".a[{]", "column 4: expected field name or array index"},
      {".a[1.5]", R"x(column 4: invalid array index "1.5")x"},
      {".a[0x1]", R"x(column 4: invalid array index "0x1")x"},
      {".a[99999999999999999999]", R"x(column 4: invalid array index "99999999999999999999")x"},
      {".a[1", "column 5: expected ']' after path index"},
      {".a[\"k\" 1]", "column 8: expected ']' after path index"},
      {"- .a", "column 1: unary '-' is only supported for number literals"},
      {"--1", "column 1: unary '-' is only supported for number literals"},
      {"1e", R"x(column 1: invalid number "1e")x"},
      {"0x", R"x(column 1: invalid number "0x")x"},
      {"1e+", R"x(column 1: invalid number "1e+")x"},
      {"9223372036854775808", R"x(column 1: invalid number "9223372036854775808")x"},
      {"1 + -9223372036854775809", R"x(column 5: invalid number "-9223372036854775809")x"},
      {"1e999", R"x(column 1: invalid number "1e999")x"},
      {R"x("\(1 +)")x", "column 1: invalid interpolation: column 4: expected value"},
      {R"x(.a = "x\(1")x", "column 6: unterminated interpolation"},
      {R"x("\(\")\")")x", "column 1: invalid interpolation: unterminated string at column 1"},
      {R"x("\(1 2)")x", R"x(column 1: invalid interpolation: column 3: unexpected "2")x"},
      {"foo(1)", R"x(column 1: unknown function "foo")x"},
      {"select(.x) | del(.y)", R"x(column 14: unknown function "del")x"},
      {"Length", R"x(column 1: unknown function "Length")x"},
      {"length(1", "column 9: expected ')' after function arguments"},
      {"(1", "column 3: expected ')'"},
      {"[1", "column 3: expected ']' after array"},
      {"{a: 1}", "column 2: expected quoted map key"},
      {R"x({"a" 1})x", "column 6: expected ':' after map key"},
      {R"x({"a": 1)x", "column 8: expected '}' after map"},
      {")", "column 1: expected value"},
      {".a = ", "column 6: expected value"},
      {"!", "unexpected '!' at column 1"},
      {R"x(.a = "abc)x", "unterminated string at column 6"},
      {deep + "1", "column 257: expression nests too deeply"},
  };
  for (const Row& r : rows) EXPECT_EQ(Parse(r.text), "error: " + r.error) << r.text;
}

// The lexer never leaves a lone backslash at the end of a string's raw text, so the decoder's
// own error is reached only directly.
TEST(OverrideParser, DecodesStrings) {
  EXPECT_EQ(decodeOverrideString(R"x(a\"b\\c\nd\te)x", 2).value(), "a\"b\\c\nd\\te");
  // The raw text starts at column 5 and the lone backslash is three bytes further on, so the error
  // names column 8.
  EXPECT_EQ(decodeOverrideString("abc\\", 5).error().Message(), "invalid string escape at column 8");
}

// Hostile texts fail with a message instead of exhausting the stack.
TEST(OverrideParser, BoundsNesting) {
  std::string chain = "1";
  for (int i = 0; i < 5000; ++i) chain += " + 1";
  // The k-th plus sits at column 4k - 1, so 1023 is the 256th. A chain counts although it has no
  // brackets, because each operator puts the tree so far one level deeper on its left side.
  EXPECT_EQ(Parse(chain), "error: column 1023: expression nests too deeply");

  std::string brackets(100000, '[');
  EXPECT_NE(Parse(brackets).find("expression nests too deeply"), std::string::npos);

  // Chained updates nest to the right, each being the value of the one before it.
  std::string updates = ".a";
  for (int i = 0; i < 5000; ++i) updates += " |= .a";
  EXPECT_NE(Parse(updates).find("expression nests too deeply"), std::string::npos);

  std::string path;
  for (int i = 0; i < 5000; ++i) path += ".a";
  EXPECT_NE(Parse(path).find("expression nests too deeply"), std::string::npos);

  std::string interpolated = "\"\\(" + std::string(300, '(') + "1" + std::string(300, ')') + ")\"";
  // The inner text does not start again from zero: the 255th parenthesis fails here, against the
  // 257th at top level, so two levels are already taken when it begins.
  EXPECT_NE(Parse(interpolated).find("invalid interpolation: column 255: expression nests too deeply"),
            std::string::npos)
      << Parse(interpolated);

  // Depth below the limit still parses, and parentheses add no node of their own to the tree.
  EXPECT_EQ(Parse(std::string(200, '(') + "1" + std::string(200, ')')), "filter !!int:1");
}

}  // namespace
}  // namespace zelk::override
