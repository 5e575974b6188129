/*
 * Runs override expressions end to end and compares what they produce with an expected text. A
 * table row holds an expression, its input document, the expected stream and, where the call must
 * fail, the error message. The loop at the end of each test passes the expression and the input to
 * StreamOf, then gives the outcome to Check along with the row. One row often packs several calls
 * separated by commas or a parenthesized list of inputs; the expected stream then lists the
 * results in the same order.
 */
#include <gtest/gtest.h>

#include "kernel/override/testing.h"

namespace zelk::override {
namespace {

using testing::Case;
using testing::Check;
using testing::StreamOf;

// Separates a missing key from a null one: has("a") is true on {a: null}, while select drops its
// input for false, null and a missing key alike. On [10, 20] the index -2 reaches the first
// element, -3 falls before it, and 1.0 is no index at all although 1 is.
TEST(OverrideFunctions, LogicAndMembership) {
  // The count errors print the accepted counts in brackets, so test shows [1 2] and has shows [1].
  // select(.l[]) fails on two elements because an argument may give one result at most, whereas
  // .l[] | select(. > 1) runs select once for each element. Changing a message in the functions
  // means changing its row here.
  const Case cases[] = {
      {"(0, \"\", [], null, false) | not", "", "[false, false, false, true, true]"},
      {"([] | all), ([] | any)", "", "[true, false]"},
      {"([1, null] | all), ([1, null] | any), ([null, false] | any)", "", "[false, true, false]"},
      {"null | all", "", "", "all only supports arrays, got !!null"},
      {"{} | any", "", "", "any only supports arrays, got !!map"},
      {R"x(has("a"))x", "{a: null}", "[true]"},
      {R"x(has("b"))x", "{a: null}", "[false]"},
      {"has(1)", "{a: 1}", "", "has argument 1 must be a string"},
      {"has(1), has(-2), has(2), has(-3), has(1.0), has(\"x\")", "[10, 20]",
       "[true, true, false, false, false, false]"},
      {R"x(has("a"))x", "text", "[false]"},
      {"has(0)", "null", "[false]"},
      {"has(1; 2)", "{}", "", "has expects [1] arguments, got 2"},
      {"test", "x", "", "test expects [1 2] arguments, got 0"},
      {"flatten(1; 2)", "[]", "", "flatten expects [0 1] arguments, got 2"},
      {"keys(1)", "{}", "", "keys expects [0] arguments, got 1"},
      {"sub(\"a\")", "a", "", "sub expects [2] arguments, got 1"},
      {"select(.udp)", "{udp: true}", "[{udp: true}]"},
      {"select(.udp)", "{udp: false}", "[]"},
      {"select(.udp)", "{udp: null}", "[]"},
      {"select(.udp)", "{}", "[]"},
      {"select(.l[])", "{l: []}", "[]"},
      {"select(.l[])", "{l: [1, 2]}", "", "expression produced 2 results; collect them with [...]"},
      {".l[] | select(. > 1)", "{l: [1, 2, 3]}", "[2, 3]"},
      {R"x("abc" | contains("b"))x", "", "[true]"},
      {R"x("abc" | contains(""))x", "", "[true]"},
      {R"x("abc" | contains(1))x", "", "", "contains argument 1 must be a string"},
      {R"x({"a": 1} | contains([1]))x", "", "", "!!seq cannot check contained in !!map"},
      {R"x({"a": "xyz", "b": 2} | contains({"a": "y"}))x", "", "[true]"},
      {"[1] | contains(1)", "", "", "!!int cannot check contained in !!seq"},
      {R"x(["abc", "x"] | contains(["b"]))x", "", "[true]"},
      {"(1 | contains(1)), (1 | contains(1.0))", "", "[true, false]"},
      {"1 | contains([1])", "", "", "!!seq cannot check contained in !!int"},
      {"(null | contains(null)), (true | contains(true)), (true | contains(\"true\"))", "", "[true, true, false]"},
  };
  for (const Case& c : cases) Check(c, StreamOf(c.expr, c.input));
}

// Pins the syntax of replacement templates, where braces decide how far a name reaches: on "ab"
// with the pattern (a), "$1x" looks for a group "1x" and leaves "b", while "${1}x" gives "axb". A
// dollar that starts no valid reference stays in the output as it is.
TEST(OverrideFunctions, TextsAndRegularExpressions) {
  // The two no-break space rows differ in who reads the escape. In the expression it stays as a
  // backslash and letters, so trim finds nothing to remove; in the input document YAML decodes it
  // and trim takes it off. In the long join row null, [2] and {"k": 1} each add empty text between
  // their separators, which explains the runs of two and three dashes in "1--x---true-1.5".
  const Case cases[] = {
      {R"x("a-b" | test("-"))x", "", "[true]"},
      {R"x("ABC" | test("(?i)b"), "abc" | test("^b"), "abc" | test("b"; "g"), "x" | test("y"; ""))x", "",
       "[true, false, true, false]"},
      {R"x("a" | test("a"; "gi"))x", "", "", R"x(unsupported test options "gi")x"},
      {R"x("a" | test("a"; 1))x", "", "", "test argument 2 must be a string"},
      {R"x("x" | test("("))x", "", "", "invalid regular expression: missing ): ("},
      {R"x(5 | test("a"))x", "", "", "test requires string input"},
      {R"x("a" | test(1))x", "", "", "test argument 1 must be a string"},
      {R"x("aXbX" | sub("X"; "-"))x", "", "[a-b-]"},
      {R"x("ab" | sub("(a)(b)"; "$2$1"))x", "", "[ba]"},
      {R"x("ab" | sub("(a)"; "$1x"))x", "", "[b]"},
      {R"x("ab" | sub("(a)"; "${1}x"))x", "", "[axb]"},
      {R"x("aba" | sub("a"; "$$"))x", "", "[$b$]"},
      {R"x("ab" | sub("(?P<first>a)"; "<${first}>"))x", "", "[<a>b]"},
      {R"x("ab" | sub("(?P<first>a)"; "<$first>"))x", "", "[<a>b]"},
      {R"x("ab" | sub("a"; "$"), "ab" | sub("a"; "${"), "ab" | sub("a"; "$-"))x", "", "[$b, '${b', $-b]"},
      {R"x("ab" | sub("(a)"; "$0$0"))x", "", "[aab]"},
      {R"x("abc" | sub("x*"; "-"))x", "", "[-a-b-c-]"},
      {R"x("baaac" | sub("a*"; "-"))x", "", "[-b-c-]"},
      {R"x("héllo" | sub(""; "."))x", "", "[.h.é.l.l.o.]"},
      {R"x(1 | sub("a"; "b"))x", "", "", "sub requires string input"},
      {R"x("a" | sub("("; "b"))x", "", "", "invalid regular expression: missing ): ("},
      {R"x("a" | sub("a"; 1))x", "", "", "sub argument 2 must be a string"},
      {"\"  a b \t\r\" | trim", "", "[a b]"},
      {R"x("\u00a0x" | trim)x", "", "['\\u00a0x']"},
      {".s | trim", "{s: \"\\u3000x\\u00a0\"}", "[x]"},
      {R"x("Héllo" | upcase, "ÀB" | downcase)x", "", "[HÉLLO, àb]"},
      {"1 | trim", "", "", "trim requires string input"},
      {"null | upcase", "", "", "upcase requires string input"},
      {R"x("a,,b" | split(","))x", "", "[[a, '', b]]"},
      {R"x("" | split(","))x", "", "[['']]"},
      {R"x("" | split(""))x", "", "[[]]"},
      {R"x("héllo" | split(""))x", "", "[[h, é, l, l, o]]"},
      {R"x(null | split(","))x", "", "[]"},
      {R"x(1 | split(","))x", "", "", "split requires string input"},
      {R"x("a" | split(1))x", "", "", "split argument 1 must be a string"},
      {R"x([1, null, "x", [2], {"k": 1}, true, 1.5] | join("-"))x", "", "['1--x---true-1.5']"},
      {R"x([] | join(","))x", "", "['']"},
      {R"x("a" | join(","))x", "", "", "join requires array input"},
      {"[1] | join(1)", "", "", "join argument 1 must be a string"},
  };
  for (const Case& c : cases) Check(c, StreamOf(c.expr, c.input));
}

// Covers the order of readings in tonumber: text of twenty nines overflows the integer reading and
// comes back as a float, and "0x1.8p1" is 1.5 times 2, so 3.0. The refused spellings are as
// binding as the accepted ones, for example "0O17" against "0o17" and "1_000" against "0x_1p0".
TEST(OverrideFunctions, Conversions) {
  // Quotes in the expected text show that a result is a string, as in '1' for 1 | tostring. A
  // float loses its type there: 3.0 prints as 3 and 1e6 as 1e+06. A mapping is written with sorted
  // keys, a before b although b came first. In the last row the integer key keeps {1: a} from
  // counting as a mapping, so length refuses it.
  const Case cases[] = {
      {"(1, 1.5, \"x\", null, [], {}, true) | type", "",
       "['!!int', '!!float', '!!str', '!!null', '!!seq', '!!map', '!!bool']"},
      {"\"12\" | tonumber", "", "[12]"},
      {"(\"0x1F\", \"0X1f\", \"0o17\", \"-12\", \"+7\") | tonumber", "", "[31, 31, 15, -12, 7]"},
      {"(\"1.5\", \"1e3\", \"0x1.8p1\", \"0x_1p0\", \".5\") | tonumber", "", "[1.5, 1000.0, 3.0, 1.0, 0.5]"},
      {"\"99999999999999999999\" | tonumber | type", "", "['!!float']"},
      {"(\"inf\", \"-Infinity\") | tonumber", "", "[.inf, -.inf]"},
      {"\"nan\" | tonumber | tostring", "", "['.nan']"},
      {"\"0b101\" | tonumber", "", "", R"x(cannot convert "0b101" to number)x"},
      {"\"-0x10\" | tonumber", "", "", R"x(cannot convert "-0x10" to number)x"},
      {"\"0O17\" | tonumber", "", "", R"x(cannot convert "0O17" to number)x"},
      {"\" 1\" | tonumber", "", "", R"x(cannot convert " 1" to number)x"},
      {"\"1_000\" | tonumber", "", "", R"x(cannot convert "1_000" to number)x"},
      {"\"-nan\" | tonumber", "", "", R"x(cannot convert "-nan" to number)x"},
      {"\"1e999\" | tonumber", "", "", R"x(cannot convert "1e999" to number)x"},
      {"\"\" | tonumber", "", "", R"x(cannot convert "" to number)x"},
      {"(5, 2.5) | tonumber", "", "[5, 2.5]"},
      {"true | tonumber", "", "", "tonumber requires string or number input"},
      {"null | tonumber", "", "", "tonumber requires string or number input"},
      {"1 | tostring", "", "['1']"},
      {"null | tostring", "", "['null']"},
      {"(true, 3.0, 1e6, \"x\") | tostring", "", "['true', '3', '1e+06', x]"},
      {"(1 / 0) | tostring", "", "['.inf']"},
      {"[1, 2] | tostring", "", "[\"- 1\\n- 2\"]"},
      {R"x({"b": 1, "a": "x"} | tostring)x", "", "[\"a: x\\nb: 1\"]"},
      {"null | length", "", "[0]"},
      {R"x("héllo" | length)x", "", "[6]"},
      {"(123, -1.5, true, false) | length", "", "[3, 4, 4, 5]"},
      {R"x(([1, 2], {"a": 1}) | length)x", "", "[2, 1]"},
      {".m | length", "{m: {1: a}}", "", "length cannot be used with structure.Map"},
  };
  for (const Case& c : cases) Check(c, StreamOf(c.expr, c.input));
}

// Fixes which elements unique treats as the same: null and "null" merge, and so do 1 and 1.0, yet
// [1] and ["1"] stay apart because their contents are told apart by type. sort refuses two
// mappings, since it has no order for them.
TEST(OverrideFunctions, Arrays) {
  // The flatten rows walk the depth on one array: 0 changes nothing, 1 opens the outer level and
  // leaves [3], and no argument opens every level. A depth of 1.0 is refused even though it is
  // whole, because the kind of number is tested and not its value. reverse turns only the outer
  // array, so [2] comes back intact.
  const Case cases[] = {
      {R"x({"b": 1, "a": 2} | keys)x", "", "[[a, b]]"},
      {R"x(["x", "y"] | keys)x", "", "[[0, 1]]"},
      {R"x("x" | keys)x", "", "", "keys cannot be used with !!str"},
      {"null | keys", "", "", "keys cannot be used with !!null"},
      {"[3, 1, 2] | sort", "", "[[1, 2, 3]]"},
      {R"x([{"a": 1}, {"b": 2}] | sort)x", "", "", "sort only supports scalar array values in override-expr"},
      {"{} | sort", "", "", "sort only supports arrays in override-expr, got !!map"},
      {R"x([2, 1, 2, "2", 1.0] | unique)x", "", "[[2, 1]]"},
      {R"x([{"a": 1}, {"a": 1}] | unique)x", "", "[[{a: 1}]]"},
      {R"x([null, "null", [1], ["1"]] | unique)x", "", "[[null, [1], ['1']]]"},
      {"1 | unique", "", "", "unique only supports arrays, got !!int"},
      {"[1, [2, [3]]] | flatten", "", "[[1, 2, 3]]"},
      {"[1, [2, [3]]] | flatten(1)", "", "[[1, 2, [3]]]"},
      {"[1, [2, [3]]] | flatten(0)", "", "[[1, [2, [3]]]]"},
      {"[1] | flatten(-1)", "", "", "flatten depth must be a non-negative integer"},
      {"[1] | flatten(1.0)", "", "", "flatten depth must be a non-negative integer"},
      {"{} | flatten", "", "", "flatten only supports arrays, got !!map"},
      {"[1, [2], 3] | reverse", "", "[[3, [2], 1]]"},
      {"\"ab\" | reverse", "", "", "reverse only supports arrays, got !!str"},
  };
  for (const Case& c : cases) Check(c, StreamOf(c.expr, c.input));
}

// Arguments see the same input as the function itself: has(.k) on {k: k} first yields "k" and then
// looks that key up.
TEST(OverrideFunctions, ArgumentsAreEvaluatedAgainstTheInput) {
  // The last row shows that an error inside an argument reaches the caller unchanged and is not
  // taken for a false condition.
  const Case cases[] = {
      {"test(.p)", "x", "", "test argument 1 must be a string"},
      {".name | test(\"HK\")", "{name: HK 01}", "[true]"},
      {"select(.a) | .b", "{a: 1, b: 2}", "[2]"},
      {"has(.k)", "{k: k}", "[true]"},
      {"join(.l[])", "[]", "", "join argument 1 must be a string"},
      {"select(1 % 0)", "", "", "cannot modulo by zero"},
  };
  for (const Case& c : cases) Check(c, StreamOf(c.expr, c.input));
}

}  // namespace
}  // namespace zelk::override
