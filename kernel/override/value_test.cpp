/*
 * Checks the value operations in two ways: tables of override expressions run as a whole, and
 * direct calls to the functions for types, text, equality, merging and keys. Each table row holds
 * an expression, its YAML input, the expected stream written as a YAML list and, for a failure,
 * the expected error text. The outer list is the stream itself, so "[]" means no result while
 * "[[]]" means one result, an empty list. StreamOf runs the row and Check judges what it returned.
 */
#include "kernel/override/value.h"

#include <cmath>

#include <gtest/gtest.h>

#include "kernel/override/testing.h"

namespace zelk::override {
namespace {

using testing::Case;
using testing::Check;
using testing::StreamOf;
using testing::Yaml;

TEST(OverrideValue, Arithmetic) {
  // Integer sums go through a double. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // adding 0 gives 9007199254740992. 9223372036854775807 rounds to 2^63, past the signed range,
  // and gives the lowest 64-bit integer. The .u rows show this is not wraparound, since 2^64 - 1
  // plus 1 would then be 0. C++ leaves such a cast undefined, so the result cannot be left to it.
  // Division yields a real even for 6 / 3, and % takes the sign of its left side. NaN is turned
  // into text first because it never equals itself.
  const Case cases[] = {
      {"1 + 2", "", "[3]"},
      {"1 + 2.5", "", "[3.5]"},
      {"7 / 2", "", "[3.5]"},
      {"6 / 3", "", "[2.0]"},
      {"6 / 3 | type", "", "['!!float']"},
      {"\"\" + (6 / 3)", "", "['2']"},
      {"1 / 0", "", "[.inf]"},
      {"-1 / 0", "", "[-.inf]"},
      {"\"\" + (0 / 0)", "", "[NaN]"},
      {"7 % 2", "", "[1]"},
      {"-7 % 2", "", "[-1]"},
      {"7 % -1", "", "[0]"},
      {"7 % 0", "", "", "cannot modulo by zero"},
      {"7.5 % 2", "", "[1.5]"},
      {"\"\" + (7.5 % 0)", "", "[NaN]"},
      {"-7.5 % 2", "", "[-1.5]"},
      {"9007199254740993 + 0", "", "[9007199254740992]"},
      {"9223372036854775807 + 1", "", "[-9223372036854775808]"},
      {"3 * 4 - 2", "", "[10]"},
      {"2 * 1.5", "", "[3.0]"},
      {"5 - 7.5", "", "[-2.5]"},
      {"true + true", "", "", "operator + cannot be used with !!bool and !!bool"},
      {"1 + null", "", "", "operator + cannot be used with !!int and !!null"},
      {"null * 2", "", "", "operator * cannot be used with !!null and !!int"},
      {"1 % \"a\"", "", "", "operator % cannot be used with !!int and !!str"},
      {"{} - 1", "", "", "operator - cannot be used with !!map and !!int"},
      {"[1] / 2", "", "", "operator / cannot be used with !!seq and !!int"},
      {".u + 1", "{u: 18446744073709551615}", "[-9223372036854775808]"},
      {".u + 1 | type", "{u: 18446744073709551615}", "['!!int']"},
  };
  for (const Case& c : cases) Check(c, StreamOf(c.expr, c.input));
}

TEST(OverrideValue, AddSubtractMultiplyDivide) {
  // The kinds of both sides pick the rule. Adding a scalar to a text joins text forms, and adding
  // to a list appends, or concatenates when the right side is a list too. For maps, + replaces a
  // shared key whole, so {x: 1} gives way to {y: 2}, while * merges down into {x: 1, y: 2}. A null
  // left side yields the right side unchanged, which is why null - 5 is 5 and not -5. List
  // subtraction drops each equal item but keeps types apart: [1, 1.0] - [1] leaves 1.0.
  const Case cases[] = {
      {R"("a" + 1)", "", "[a1]"},
      {R"(1 + "a")", "", "['1a']"},
      {R"(true + "x")", "", "[truex]"},
      {R"(1.5 + "x")", "", "[1.5x]"},
      {R"("a" + null)", "", "[a]"},
      {R"("a" + "b")", "", "[ab]"},
      {R"("a" + 1e6)", "", "[a1e+06]"},
      {R"("a" + 0.00001)", "", "[a1e-05]"},
      {R"("a" + 0.0001)", "", "[a0.0001]"},
      {R"("a" + 123456.0)", "", "[a123456]"},
      {R"("a" + 1234567.0)", "", "[a1.234567e+06]"},
      {"null + 1", "", "[1]"},
      {"null + [1]", "", "[[1]]"},
      {R"("a" + [1])", "", "", "cannot add string and !!seq"},
      {"[1, 2] + 3", "", "[[1, 2, 3]]"},
      {"[1] + [2, 3]", "", "[[1, 2, 3]]"},
      {"[1] + null", "", "[[1]]"},
      {R"([1] + {"a": 1})", "", "[[1, {a: 1}]]"},
      {R"({"a": {"x": 1}} + {"a": {"y": 2}})", "", "[{a: {y: 2}}]"},
      {R"({"a": 1, "b": 2} + {"a": 3})", "", "[{a: 3, b: 2}]"},
      {R"({"a": 1} + null)", "", "", "cannot add mapping and !!null"},
      {"[1, 2, 3, 1] - [1]", "", "[[2, 3]]"},
      {"[1, 1.0] - [1]", "", "[[1.0]]"},
      {R"([{"a": 1}, {"a": 2}] - [{"a": 1}])", "", "[[{a: 2}]]"},
      {"[1] - 1", "", "", "!!int cannot be subtracted from !!seq"},
      {"[1] - null", "", "", "!!null cannot be subtracted from !!seq"},
      {"null - 5", "", "[5]"},
      {R"({"a": {"x": 1}} * {"a": {"y": 2}})", "", "[{a: {x: 1, y: 2}}]"},
      {R"({"a": [1]} * {"a": [2]})", "", "[{a: [2]}]"},
      {R"({"a": 1} * {"a": null})", "", "[{a: null}]"},
      {R"({"a": 1} * null)", "", "[{a: 1}]"},
      {R"({"a": 1} * 2)", "", "", "cannot multiply mapping and !!int"},
      {R"("ab" * 3)", "", "[ababab]"},
      {R"(3 * "ab")", "", "[ababab]"},
      {R"("ab" * 0)", "", "['']"},
      {R"("abc" * 7)", "", "[abcabcabcabcabcabcabc]"},
      {R"("" * 5)", "", "['']"},
      {R"("ab" * 2.0)", "", "", "string multiplier must be a non-negative integer"},
      {R"("ab" * -1)", "", "", "string multiplier must be a non-negative integer"},
      {R"("ab" * true)", "", "", "string multiplier must be a non-negative integer"},
      {R"("a" * 10000000 | length)", "", "[10000000]"},
      {R"("a" * 10000001)", "", "", "string multiplier cannot exceed 10 million"},
      {"[1] * [2]", "", "[[2]]"},
      {"null * [1]", "", "[[1]]"},
      {R"(null * {"a": 1})", "", "[{a: 1}]"},
      {R"("a,b" / ",")", "", "[[a, b]]"},
      {R"(",a," / ",")", "", "[['', a, '']]"},
      {R"("" / ",")", "", "[[]]"},
      {R"("abc" / "")", "", "[[a, b, c]]"},
      {R"("a" / 1)", "", "", "operator / cannot be used with !!str and !!int"},
      {".s / \"\"", "{s: hé}", "[[h, é]]"},
  };
  for (const Case& c : cases) Check(c, StreamOf(c.expr, c.input));
}

TEST(OverrideValue, ComparisonsAndEquality) {
  // Ordering and equality follow different rules. 1 and 1.0 satisfy both <= and >= yet are not ==.
  // A text equals a scalar whose text form it matches, so "1" == 1 holds, but "1.0" == 1.0 does
  // not, because that real's text form is "1". Texts order by bytes, which puts "B" before "a".
  // Null against null or a number gives a plain answer instead of an error. 1 < 2 < 3 groups from
  // the left and fails on comparing true with 3.
  const Case cases[] = {
      {"1 < 2", "", "[true]"},
      {R"("B" < "a")", "", "[true]"},
      {R"("ab" < "b")", "", "[true]"},
      {"1 <= 1.0, 1 >= 1.0, 1 == 1.0", "", "[true, true, false]"},
      {"2 > 1, 2 >= 3, 2 <= 2", "", "[true, false, true]"},
      {R"(1 < "a")", "", "", "cannot compare number and !!str"},
      {R"("a" < 1)", "", "", "cannot compare !!str and !!int"},
      {"true < false", "", "", "cannot compare !!bool and !!bool"},
      {"[1] < 2", "", "", "cannot compare !!seq and !!int"},
      {"{} > null", "", "", "cannot compare !!map and !!null"},
      {"null < 1, 1 > null, null < null, null > null", "", "[false, false, false, false]"},
      {"null <= null, null >= null, null <= 1", "", "[true, true, false]"},
      {R"("1" == 1, "true" == true, 1.5 == "1.5")", "", "[true, true, true]"},
      {R"(1 == 1.0, null == "", "1.0" == 1.0)", "", "[false, false, false]"},
      {"[1] == [1], {} == {}, [1] != [1]", "", "[false, false, true]"},
      {"null == null, null != null, 1 != 2", "", "[true, false, true]"},
      {".i == .u", "{i: 1, u: 18446744073709551615}", "[false]"},
      {"1 < 2 < 3", "", "", "cannot compare !!bool and !!int"},
  };
  for (const Case& c : cases) Check(c, StreamOf(c.expr, c.input));
}

TEST(OverrideValue, Logic) {
  // The 1 % 0 operand acts as a probe: its error surfaces only if the right side is evaluated, so
  // the rows without an error prove that a deciding or empty left side skips it. With several
  // values on both sides, the right side varies fastest for each left value. The // operator
  // replaces null and false item by item, and an empty left stream gives the default once.
  const Case cases[] = {
      {"true and true, true and false, false or true, null or false", "", "[true, false, true, false]"},
      {"0 and \"\", [] and {}", "", "[true, true]"},
      {"null // \"d\"", "", "[d]"},
      {"(null, false) // \"d\"", "", "[d, d]"},
      {"1 // \"d\"", "", "[1]"},
      {"(null, 1, false) // 2", "", "[2, 1, 2]"},
      {".l[] // 3", "{l: []}", "[3]"},
      {"(false, true) and .x", "{x: true}", "[false, true]"},
      {"(true, true) and (.x, .y)", "{x: true, y: null}", "[true, false, true, false]"},
      {"false and (1 % 0)", "", "[false]"},
      {"(true, 1) or (1 % 0)", "", "[true, true]"},
      {".l[] and (1 % 0)", "{l: []}", "[]"},
      {"true and (1 % 0)", "", "", "cannot modulo by zero"},
  };
  for (const Case& c : cases) Check(c, StreamOf(c.expr, c.input));
}

TEST(OverrideValue, TypeNamesTruthinessAndTextForms) {
  EXPECT_EQ(overrideType(Yaml("1")), "!!int");
  EXPECT_EQ(overrideType(Yaml("1.5")), "!!float");
  EXPECT_EQ(overrideType(Yaml("x")), "!!str");
  EXPECT_EQ(overrideType(Yaml("null")), "!!null");
  EXPECT_EQ(overrideType(Yaml("[]")), "!!seq");
  EXPECT_EQ(overrideType(Yaml("{}")), "!!map");
  EXPECT_EQ(overrideType(Yaml("true")), "!!bool");
  // These two are built in C++ to cover narrow number types: the width does not show in the type
  // name.
  EXPECT_EQ(overrideType(Value(static_cast<std::uint8_t>(1))), "!!int");
  EXPECT_EQ(overrideType(Value(1.5f)), "!!float");
  // A map with a key that is no text is an opaque other value.
  EXPECT_EQ(overrideType(Yaml("{1: a}")), "structure.Map");

  // Only null and false count as false, so zero, the empty text and empty collections are all
  // true.
  for (const char* v : {"0", "''", "[]", "{}", "x", "0.0"}) EXPECT_TRUE(overrideTruthy(Yaml(v))) << v;
  EXPECT_FALSE(overrideTruthy(Yaml("null")));
  EXPECT_FALSE(overrideTruthy(Yaml("false")));

  EXPECT_EQ(formatOverrideReal(2.5, false), "2.5");
  EXPECT_EQ(formatOverrideReal(3.0, false), "3");
  EXPECT_EQ(formatOverrideReal(1e6, false), "1e+06");
  EXPECT_EQ(formatOverrideReal(1e-5, false), "1e-05");
  EXPECT_EQ(formatOverrideReal(1.5e300, false), "1.5e+300");
  EXPECT_EQ(formatOverrideReal(0.1, true), "0.1");
  EXPECT_EQ(formatOverrideReal(-0.0, false), "-0");
  // The text form spells infinities and NaN differently from the YAML form, which the next test
  // expects as .inf, -.inf and .nan.
  EXPECT_EQ(formatOverrideReal(INFINITY, false), "+Inf");
  EXPECT_EQ(formatOverrideReal(-INFINITY, false), "-Inf");
  EXPECT_EQ(formatOverrideReal(NAN, false), "NaN");
}

TEST(OverrideValue, YamlText) {
  struct Row {
    std::string value;
    std::string yaml;
  };
  // Texts that would read back as another kind of value, or break the syntax, are quoted; "a b"
  // stays plain. A dash is padded with three spaces when its item is a filled collection, so that
  // the first key or item lines up with the rest at four columns. Empty collections keep the {}
  // and [] forms.
  const Row rows[] = {
      {"[1, 2]", "- 1\n- 2\n"},
      {"{b: 1, a: [x, {c: null}]}", "a:\n    - x\n    -   c: null\nb: 1\n"},
      {"[1.5, 3.0, .inf, -.inf, .nan, true]", "- 1.5\n- 3\n- .inf\n- -.inf\n- .nan\n- true\n"},
      {"['1', 'true', '', 'null', 'a b']", "- \"1\"\n- \"true\"\n- \"\"\n- \"null\"\n- a b\n"},
      {"{}", "{}\n"},
      {"[{a: 1, b: [2]}, [3, 4]]", "-   a: 1\n    b:\n        - 2\n-   - 3\n    - 4\n"},
      {"['- x', 'a: b', '#c', \"x\\n\", '0o17', '<<', 'été']",
       "- \"- x\"\n- \"a: b\"\n- \"#c\"\n- \"x\\n\"\n- \"0o17\"\n- \"<<\"\n- été\n"},
      {"[]", "[]\n"},
  };
  for (const Row& r : rows) {
    auto y = overrideYamlText(Yaml(r.value));
    // ASSERT leaves the test here on failure, so the result is not dereferenced without a value.
    ASSERT_TRUE(y.has_value()) << r.value;
    EXPECT_EQ(*y, r.yaml) << r.value;
    // What the writer produces reads back as the same value, texts staying texts (reals
    // without a fraction read back as integers).
    if (r.value.find('.') == std::string::npos) EXPECT_EQ(Yaml(*y), Yaml(r.value)) << *y;
  }
}

TEST(OverrideValue, EqualityContainmentAndOrder) {
  // This equality is strict about types at any depth, so 1 differs from 1.0 inside lists and maps
  // too.
  auto eq = [](const char* a, const char* b) { return overrideEqual(Yaml(a), Yaml(b)).value(); };
  EXPECT_TRUE(eq("1", "1"));
  EXPECT_FALSE(eq("1", "1.0"));
  EXPECT_TRUE(eq("{a: [1, x]}", "{a: [1, x]}"));
  EXPECT_FALSE(eq("{a: [1]}", "{a: [1.0]}"));
  EXPECT_FALSE(eq(".nan", ".nan"));
  // Signed and unsigned 1 are equal when compared directly but not as list items, where the stored
  // integer type counts.
  EXPECT_TRUE(overrideEqual(Value(std::int64_t{1}), Value(std::uint64_t{1})).value());
  EXPECT_FALSE(overrideEqual(Value(List{std::int64_t{1}}), Value(List{std::uint64_t{1}})).value());

  // Containment looks for a match for each wanted part: texts inside a list match by substring
  // (abc holds b), and maps need only the wanted keys. Empty collections are therefore contained
  // trivially. Two bare scalars give false even when equal, and mismatched kinds give false, not
  // an error.
  auto in = [](const char* a, const char* b) { return overrideContains(Yaml(a), Yaml(b)).value(); };
  EXPECT_TRUE(in("[abc, x]", "[b]"));
  EXPECT_TRUE(in("{a: {b: 1, c: 2}}", "{a: {b: 1}}"));
  EXPECT_TRUE(in("[[1, 2]]", "[[1]]"));
  EXPECT_FALSE(in("[1]", "[1.0]"));
  EXPECT_TRUE(in("[1]", "[]"));
  EXPECT_TRUE(in("{a: 1}", "{}"));
  EXPECT_FALSE(in("null", "null"));
  EXPECT_FALSE(in("1", "1"));
  EXPECT_FALSE(in("{a: 1}", "[1]"));

  // Sorting ranks kinds as null, false, true, numbers, texts, so it accepts mixes that < rejects.
  // Equal numbers keep their input order: 1 stays ahead of 1.0, as the type names show.
  const Case cases[] = {
      {R"([3, "a", null, true, false, 1.5] | sort)", "", "[[null, false, true, 1.5, 3, a]]"},
      {R"([{"a": 1}, 1] | sort)", "", "[[1, {a: 1}]]"},
      {"[[1], [2]] | sort", "", "", "sort only supports scalar array values in override-expr"},
      {"[1, 1.0, 0.5] | sort | map(type)", "", "[['!!float', '!!int', '!!float']]"},
  };
  for (const Case& c : cases) Check(c, StreamOf(c.expr, c.input));
}

TEST(OverrideValue, MergeFlattenAndUniqueKeys) {
  EXPECT_EQ(mergeOverrideMaps(Yaml("{a: {x: 1, z: {k: 1}}, b: 1}"), Yaml("{a: {y: 2, z: {j: 2}}}")).value(),
            Yaml("{a: {x: 1, y: 2, z: {k: 1, j: 2}}, b: 1}"));
  EXPECT_EQ(flattenOverrideArray(Yaml("[1, [2, [3, [4]]]]"), 1).value(), Yaml("[1, 2, [3, [4]]]"));
  EXPECT_EQ(flattenOverrideArray(Yaml("[1, [2, [3, [4]]]]"), -1).value(), Yaml("[1, 2, 3, 4]"));
  EXPECT_EQ(flattenOverrideArray(Yaml("[1, [2, [3, [4]]]]"), 0).value(), Yaml("[1, [2, [3, [4]]]]"));
  // Flattening does not enter maps, so the nested list under a stays as it is even without a depth
  // limit.
  EXPECT_EQ(flattenOverrideArray(Yaml("[{a: [1, [2]]}]"), -1).value(), Yaml("[{a: [1, [2]]}]"));

  // Scalars are keyed by text form, so 1, 1.0 and '1' count as duplicates although strict equality
  // separates them. Collections keep item types apart, and key order in a map does not matter.
  EXPECT_EQ(overrideUniqueKey(Yaml("1")).value(), "1");
  EXPECT_EQ(overrideUniqueKey(Yaml("1.0")).value(), "1");
  EXPECT_EQ(overrideUniqueKey(Yaml("'1'")).value(), "1");
  EXPECT_EQ(overrideUniqueKey(Yaml("null")).value(), "null");
  EXPECT_EQ(overrideUniqueKey(Yaml("'null'")).value(), "null");
  EXPECT_EQ(overrideUniqueKey(Yaml("{b: 1, a: 2}")).value(), overrideUniqueKey(Yaml("{a: 2, b: 1}")).value());
  EXPECT_NE(overrideUniqueKey(Yaml("[1]")).value(), overrideUniqueKey(Yaml("['1']")).value());
}

TEST(OverrideValue, OperatorTextsOutsideTheLanguage) {
  // Called directly with an operator that neither function knows. Both return an error, and the
  // differing messages show which one refused.
  EXPECT_EQ(evaluateOverrideBinary("^", Value(1), Value(2)).error().Message(), R"(unsupported operator "^")");
  EXPECT_EQ(evaluateOverrideNumbers("^", Value(1), Value(2)).error().Message(), R"(unsupported numeric operator "^")");
}

}  // namespace
}  // namespace zelk::override
