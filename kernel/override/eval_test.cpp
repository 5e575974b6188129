/*
 * Runs override expressions on small YAML inputs and compares the resulting stream, or the error
 * message, with a table. A row gives the expression, the input, the expected stream written as a
 * YAML list and, for a failing case, the error text. An expected [] therefore stands for no
 * results and [null] for one null. The last two tests call the entry points directly, to reach
 * what the tables do not show: the no-match marker, a stream of several inputs, and paths updated
 * with a hand-made updater.
 */
#include "kernel/override/eval.h"

#include <gtest/gtest.h>

#include "kernel/override/testing.h"

namespace zelk::override {
namespace {

using testing::Case;
using testing::Check;
using testing::StreamOf;
using testing::Yaml;

// The rows pin the order of results and the line between null and nothing: .missing.x gives one
// null, while .l[] on null or text gives none. A pipe binds tighter than a comma, so 1, 2 | 3
// reads as 1, (2 | 3) and yields 1, 3. A map with the integer key 1 gives no values under [] and
// null under a field.
TEST(OverrideStreams, PathsUnionsPipelinesAndConstructions) {
  const Case cases[] = {
      {".a, .b", "{a: 1, b: 2}", "[1, 2]"},
      {".l[] | (.x, .y)", "{l: [{x: 1, y: 2}, {x: 3, y: 4}]}", "[1, 3, 2, 4]"},
      {".missing.x", "{}", "[null]"},
      {".name.x", "{name: n}", "[null]"},
      {".l[9], .l[-1], .l[-9]", "{l: [1, 2]}", "[null, 2, null]"},
      {".l[]", "{l: null}", "[]"},
      {".l[]", "{l: text}", "[]"},
      {".m[]", "{m: {b: 2, a: 1}}", "[1, 2]"},
      {".[1].x", "[0, {x: 5}]", "[5]"},
      {".[\"k\"], .[k], .\"k\"", "{k: v}", "[v, v, v]"},
      {".", "{a: 1}", "[{a: 1}]"},
      {".m[] | .", "{m: {1: a}}", "[]"},
      {".m.x", "{m: {1: a}}", "[null]"},
      {"[.l[], 5]", "{l: [1, 2]}", "[[1, 2, 5]]"},
      {"[.l[]]", "{l: []}", "[[]]"},
      {"[]", "", "[[]]"},
      {R"x({"a": .l[]})x", "{l: [1, 2]}", "[{a: 2}]"},
      {R"x({"a": .l[]})x", "{l: []}", "[{}]"},
      {R"x({"a": 1, "a": 2, "b": null})x", "", "[{a: 2, b: null}]"},
      {"{}", "", "[{}]"},
      {"null", "", "[null]"},
      {"1, 2 | 3", "", "[1, 3]"},
      {"(1, 2) | (., . * 10)", "", "[1, 2, 10, 20]"},
      {"(1, 2) * (3, 4)", "", "[3, 4, 6, 8]"},
      {"(1, 2) + (10, 20)", "", "[11, 21, 12, 22]"},
      {".l[] + 1", "{l: []}", "[]"},
      {"1 + .l[]", "{l: []}", "[]"},
      {".l[] + (1 % 0)", "{l: []}", "", "cannot modulo by zero"},
  };
  for (const Case& c : cases) Check(c, StreamOf(c.expr, c.input));
}

// Only the first result is used, so \(.l[]) over [x, y] is x. An empty stream adds no text, but a
// missing key is null and prints as the word null. The float 3.0 prints as 3, and lists and maps
// appear as YAML without the last newline.
TEST(OverrideStreams, StringInterpolation) {
  const Case cases[] = {
      {R"x("\(.name)-x")x", "{name: n}", "[n-x]"},
      {R"x("a\(.l[])b")x", "{l: []}", "[ab]"},
      {R"x("\(.v)")x", "{v: 1.5}", "['1.5']"},
      {R"x("\(.v)")x", "{v: 3.0}", "['3']"},
      {R"x("\(.v)")x", "{v: 1000000.0}", "['1e+06']"},
      {R"x("\(.v)")x", "{}", "['null']"},
      {R"x("\(.v)")x", "{v: true}", "['true']"},
      {R"x("\(.l)")x", "{l: [1, 2]}", "[\"- 1\\n- 2\"]"},
      {R"x("\(.m)")x", "{m: {b: 1, a: 2}}", "[\"a: 2\\nb: 1\"]"},
      {R"x("\(.l[])")x", "{l: [x, y]}", "[x]"},
      {R"x("\(\"q\")")x", "", "[q]"},
      {R"x("\(1 % 0)")x", "", "", "cannot modulo by zero"},
  };
  for (const Case& c : cases) Check(c, StreamOf(c.expr, c.input));
}

// An update returns the whole changed input, and each union member starts from the original: with
// a = 3 the three operators give 5, 1 and 6 rather than building on each other. A right side
// without results changes nothing. On {}, .l[-1] starts from an empty list, where -1 + 0 is still
// below zero, hence the error.
TEST(OverrideStreams, ValueUpdates) {
  const Case cases[] = {
      {". = 5", "{a: 1}", "[5]"},
      {"(.a = 1) | .a", "{a: 0}", "[1]"},
      {".a = 1, .a", "{a: 0}", "[{a: 1}, 0]"},
      {".a |= . + 1", "{a: 1}", "[{a: 2}]"},
      {".a += 2, .a -= 2, .a *= 2", "{a: 3}", "[{a: 5}, {a: 1}, {a: 6}]"},
      {".a = .l[]", "{a: 0, l: []}", "[{a: 0, l: []}]"},
      {".l[] |= . * 2", "{l: [1, 2]}", "[{l: [2, 4]}]"},
      {".l[-1] = 0", "{}", "", "update .l[-1]: array index -1 is out of range"},
      {".a += {}", "{a: 1}", "", "update .a: operator + cannot be used with !!int and !!map"},
      {".a += \"x\"", "{a: 1}", "[{a: 1x}]"},
      {".a |= .l[]", "{a: {l: [1, 2]}}", "", "update .a: expression produced 2 results; collect them with [...]"},
  };
  for (const Case& c : cases) Check(c, StreamOf(c.expr, c.input));
}

// Some rows rest on finer rules. with_entries(., {...}) emits a = 1 and then a = 0 for the same
// key, and the later one wins. The round trip through to_entries fails for [x] because its key is
// the integer 0, not a string. any_c(.l[]) skips the element whose l is empty and decides on the
// next.
TEST(OverrideStreams, StreamFunctions) {
  const Case cases[] = {
      {"map(. + 1)", "{b: 2, a: 1}", "[[2, 3]]"},
      {"map(.a, .b)", "[{a: 1, b: 2}, {a: 3, b: 4}]", "[[1, 3, 2, 4]]"},
      {"map(.a; .b)", "[{a: 1, b: 2}, {a: 3, b: 4}]", "[[1, 3, 2, 4]]"},
      {"map", "[]", "", "map expects an expression"},
      {"map(.)", "1", "", "map: expected array or mapping, got !!int"},
      {"filter(.udp)", "[{udp: true, n: 1}, {udp: false, n: 2}, {n: 3}]", "[[{udp: true, n: 1}]]"},
      {"filter(.a, .b)", "[{a: false, b: true}, {a: null}]", "[[{a: false, b: true}]]"},
      {"filter", "[]", "", "filter expects an expression"},
      {"filter(.)", "null", "", "filter: expected array or mapping, got !!null"},
      {"map_values(.l[])", "{a: {l: []}, b: {l: []}}", "[{a: {l: []}, b: {l: []}}]"},
      {"map_values(.x)", "[{x: 1}, 2]", "[[1, null]]"},
      {"map_values(. + 1)", "{a: 1, b: 2}", "[{a: 2, b: 3}]"},
      {"map_values(.l[])", "{a: {l: [5, 6]}}", "[{a: 5}]"},
      {"map_values", "{}", "", "map_values expects an expression"},
      {"map_values(.)", "x", "", "map_values only supports arrays and mappings, got !!str"},
      {"any_c(. > 1)", "[]", "[false]"},
      {"all_c(. > 1)", "[]", "[true]"},
      {"any_c(. > 1), all_c(. > 1)", "[1, 2]", "[true, false]"},
      {"any_c(.l[])", "[{l: []}, {l: [true]}]", "[true]"},
      {"all_c(.x)", "text", "", "all_c only supports arrays, got !!str"},
      {"any_c", "[]", "", "any_c expects a condition"},
      {"to_entries", "null", "[]"},
      {"to_entries", "{b: 1, a: 2}", "[[{key: a, value: 2}, {key: b, value: 1}]]"},
      {"to_entries", "[x]", "[[{key: 0, value: x}]]"},
      {"to_entries", "text", "", "!!str has no keys"},
      {"to_entries(1)", "{}", "", "to_entries expects no arguments"},
      {"from_entries", "[{key: a, value: 1}, {key: a, value: 2}, {key: b, value: null}]", "[{a: 2, b: null}]"},
      {"from_entries", "[{key: a, value: 1}, {key: 1, value: 2}]", "", "entry 1 key must be a string in override-expr"},
      {"from_entries", "[1]", "", "entry 0 must be a mapping"},
      {"from_entries", "[{value: 1}]", "", "entry 0 has no key"},
      {"from_entries", "[{key: a}]", "", "entry 0 has no value"},
      {"from_entries", "{}", "", "from_entries only supports arrays"},
      {"from_entries(1)", "[]", "", "from_entries expects no arguments"},
      {"to_entries | from_entries", "[x]", "", "entry 0 key must be a string in override-expr"},
      {"to_entries | from_entries", "{b: 1, a: {c: 2}}", "[{a: {c: 2}, b: 1}]"},
      {"with_entries(select(.value > 1))", "{a: 1, b: 2}", "[{b: 2}]"},
      {R"x(with_entries(., {"key": .key, "value": 0}))x", "{a: 1}", "[{a: 0}]"},
      {R"x(with_entries(.key |= "p-" + .))x", "{a: 1}", "[{p-a: 1}]"},
      {"with_entries", "{}", "", "with_entries expects an expression"},
      {"with_entries(.)", "null", "", "with_entries only supports mappings, got !!null"},
  };
  for (const Case& c : cases) Check(c, StreamOf(c.expr, c.input));
}

TEST(OverrideEntryPoints, SingleStreamAndInputs) {
  auto expr = [](std::string_view text) { return parseOverrideValueExpr(text).value(); };
  auto none = evalOverrideSingle(expr(".l[]"), Yaml("{l: []}"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());  // the no-match marker, not null
  auto null = evalOverrideSingle(expr(".x"), Yaml("{}"));
  // A missing key is a real result, null, so both the Result and the optional inside it are set.
  ASSERT_TRUE(null.has_value() && null->has_value());
  EXPECT_TRUE((*null)->IsNull());
  auto two = evalOverrideSingle(expr(".l[]"), Yaml("{l: [1, 2]}"));
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().Message(), "expression produced 2 results; collect them with [...]");
  EXPECT_TRUE(evalOverrideStream(expr("select(false)"), Yaml("1")).value().empty());

  // A union takes the whole stream of inputs: member first, then input.
  overrideStream inputs{Yaml("{a: 1, b: 2}"), Yaml("{a: 3, b: 4}")};
  EXPECT_EQ(evalOverrideStreamInputs(expr(".a, .b"), inputs).value(),
            (overrideStream{Value(1), Value(3), Value(2), Value(4)}));
  // An expression that is not a union goes input by input: 1 + 1, then 3 + 1.
  EXPECT_EQ(evalOverrideStreamInputs(expr(".a + 1"), inputs).value(), (overrideStream{Value(2), Value(4)}));
}

TEST(OverrideEntryPoints, PathUpdatesAndTextForm) {
  auto set = [](const Value&) -> Result<Value> { return Value("x"); };
  // std::get throws if the text parses to anything but a plain path. The path is returned by
  // value, and the temporary lives until the end of the statement that uses it, long enough for
  // the span over its segments.
  auto path = [](std::string_view text) {
    auto e = parseOverrideValueExpr(text).value();
    return std::get<overridePathExpr>(e->node).path;
  };
  EXPECT_EQ(updateOverridePath(Yaml("{}"), path(".l[-1]").segments, set).error().Message(),
            "array index -1 is out of range");
  // a holds text, which .b cannot enter, so the updater is not called and the tree comes back
  // unchanged.
  EXPECT_EQ(updateOverridePath(Yaml("{a: t}"), path(".a.b").segments, set).value(), Yaml("{a: t}"));
  // The missing a is passed on as null, which the .b step turns into a map.
  EXPECT_EQ(updateOverridePath(Yaml("{}"), path(".a.b").segments, set).value(), Yaml("{a: {b: x}}"));
  // Index 3 on a list of one adds three slots; the two in between stay null.
  EXPECT_EQ(updateOverridePath(Yaml("{l: [1]}"), path(".l[3]").segments, set).value(), Yaml("{l: [1, null, null, x]}"));
  // Iteration does not turn null into a list, so there is no place to update.
  EXPECT_EQ(updateOverridePath(Yaml("{a: 1, l: null}"), path(".l[]").segments, set).value(), Yaml("{a: 1, l: null}"));
  // With no segments the updater's result replaces the whole value.
  EXPECT_EQ(updateOverridePath(Yaml("5"), {}, set).value(), Value("x"));

  // String prints the quoted key without its quotes.
  EXPECT_EQ(path(R"x(.a."b c"[0][])x").String(), ".a.b c[0][]");
  EXPECT_EQ(path(".[1].x").String(), ".[1].x");
  EXPECT_EQ(path(".").String(), ".");
  EXPECT_EQ(path(".a[-2]").String(), ".a[-2]");
}

}  // namespace
}  // namespace zelk::override
