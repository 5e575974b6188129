/*
 * Table tests for assignments, deletions and filters, run from expression text to edited entry.
 * Each row goes through Applied, which compiles the expression, reads the entry from YAML and
 * applies it, and then through Check, which compares either the whole entry or the exact error
 * text. A row with an error does not look at the entry. The last test calls resolveOverrideTarget
 * directly, because the chosen paths and their order do not show in an edited entry.
 */
#include "kernel/override/statements.h"

#include <gtest/gtest.h>

#include "kernel/override/testing.h"

namespace zelk::override {
namespace {

using testing::Applied;
using testing::Case;
using testing::Check;

// Covers what happens where the path meets missing, null or scalar ground: missing keys are
// created, a text in the way leaves the entry alone, and lists grow with nulls, so .l[3] on a list
// of one pads positions 1 and 2. A right side with no result changes nothing, while one with two
// results is an error. Rows with several statements check that each one sees the result of the one
// before.
TEST(OverrideStatements, Assignment) {
  const Case cases[] = {
      {".a.b = 1", "{}", "{a: {b: 1}}"},
      {".a.b = 1", "{a: t}", "{a: t}"},
      {R"x(.l[3] = "x")x", "{l: [1]}", "{l: [1, null, null, x]}"},
      {".l[-1] = 0", "{l: [1, 2]}", "{l: [1, 0]}"},
      {".l[-1] = 0", "{}", "", "update .l[-1]: array index -1 is out of range"},
      {".a = .missing", "{}", "{a: null}"},
      {".a = .l[]", "{l: []}", "{l: []}"},
      {".a = .l[]", "{l: [1, 2]}", "", "expression produced 2 results; collect them with [...]"},
      {"(.x) = .name", "{name: n}", "{name: n, x: n}"},
      {".a |= .l[]", "{a: {l: []}}", "{a: {l: []}}"},
      {".a |= .l[]", "{a: {l: [1, 2]}}", "", "update .a: expression produced 2 results; collect them with [...]"},
      {".a |= . + 1", "{a: 1}", "{a: 2}"},
      {". = 5", "{a: 1}", "", "root expression must produce a mapping, got !!int"},
      {R"x(. = {"name": "n"})x", "{a: 1, name: m}", "{name: n}"},
      {". |= . + {\"b\": 2}", "{a: 1}", "{a: 1, b: 2}"},
      {".[] = 0", "{a: 1, b: [2]}", "{a: 0, b: 0}"},
      {".l[] = 0", "{l: null}", "{l: null}"},
      {".l[] = 0", "{a: 1}", "{a: 1, l: null}"},
      {".l[] = 0", "{l: [1, 2]}", "{l: [0, 0]}"},
      {".port += 1 | .tags += [\"x\"] | .n -= 2 | .s *= 2", "{port: 1, tags: [a], n: 5, s: ab}",
       "{port: 2, tags: [a, x], n: 3, s: abab}"},
      {".a += .l[]", "{a: 1, l: []}", "{a: 1, l: []}"},
      {".a += {}", "{a: 1}", "", "update .a: operator + cannot be used with !!int and !!map"},
      {".a = 1 % 0", "{}", "", "cannot modulo by zero"},
      {".m = {} | .m.k = [] | .m.k[1] = true", "{}", "{m: {k: [null, true]}}"},
  };
  // A failing row does not stop the loop, since the assertions inside Check return from Check
  // alone.
  for (const Case& c : cases) Check(c, Applied(c.expr, c.input));
}

// The parenthesised form differs from the plain one: .l[-9] = 1 on a list of one fails, while
// (.l[-9]) = 1 selects nothing and succeeds. Null is falsy, so select(.) on a null a stops the
// write that (.a.b) = 1 would make.
TEST(OverrideStatements, ConditionalTargets) {
  const Case cases[] = {
      {"(.l[] | select(. > 1)) |= . * 10", "{l: [1, 2, 3]}", "{l: [1, 20, 30]}"},
      {"(.l[-9]) = 1", "{l: [1]}", "{l: [1]}"},
      {".l[-9] = 1", "{l: [1]}", "", "update .l[-9]: array index -9 is out of range"},
      {"(.l[5]) = 1", "{l: [1, 2]}", "{l: [1, 2, null, null, null, 1]}"},
      {"(.l[-1]) = 9", "{l: [1, 2]}", "{l: [1, 9]}"},
      {"(.x[-1]) = 9", "{}", "", "update selected path: array index -1 is out of range"},
      {R"x((.proxies[] | select(.type == "ss") | .udp) = true)x",
       "{proxies: [{type: ss}, {type: vmess}, {type: ss, udp: false}]}",
       "{proxies: [{type: ss, udp: true}, {type: vmess}, {type: ss, udp: true}]}"},
      {"(.m[] | select(.on)) |= .n", "{m: {b: {on: true, n: 2}, a: {on: false, n: 1}}}",
       "{m: {b: 2, a: {on: false, n: 1}}}"},
      {"(select(.type == \"ss\") | .) = {\"type\": \"x\"}", "{type: ss, a: 1}", "{type: x}"},
      {"(select(.type == \"ss\") | .) = 5", "{type: ss}", "", "root expression must produce a mapping, got !!int"},
      {"(.a | select(.) | .b) = 1", "{a: null}", "{a: null}"},
      {"(.a.b) = 1", "{a: null}", "{a: {b: 1}}"},
      {"(.a.b) = 1", "{a: text}", "{a: text}"},
      {"(.l[]) |= . + 1", "{l: [1, 2]}", "{l: [2, 3]}"},
      {"(.l[] | select(1 % 0)) = 1", "{l: [1]}", "", "cannot modulo by zero"},
      {"(.l[]) = .missing[]", "{l: [1]}", "{l: [1]}"},
  };
  for (const Case& c : cases) Check(c, Applied(c.expr, c.input));
}

// The deletion rows pin that indexes mean positions before the statement began, and that paths
// leading nowhere are harmless. The filter rows pin a separate error for no result, for two
// results and for a result that is not a mapping.
TEST(OverrideStatements, DeleteAndFilter) {
  const Case cases[] = {
      {"del(.l[0], .l[1])", "{l: [1, 2, 3]}", "{l: [3]}"},
      {"del(.l[-1])", "{l: [1, 2, 3]}", "{l: [1, 2]}"},
      {"del(.missing.x)", "{a: 1}", "{a: 1}"},
      {"del(.name.x)", "{name: n}", "{name: n}"},
      {"del(.a, .a.b)", "{a: {b: 1}, c: 2}", "{c: 2}"},
      {"del(.l[])", "{l: [1, 2]}", "{l: []}"},
      {"del(.[])", "{a: 1, b: 2}", "{}"},
      {"del(.l[].x)", "{l: [{x: 1, y: 2}, 3]}", "{l: [{y: 2}, 3]}"},
      {"del(.[].x)", "{a: {x: 1}, b: {x: 2, y: 3}}", "{a: {}, b: {y: 3}}"},
      {"del(.l[5], .l[-5])", "{l: [1]}", "{l: [1]}"},
      {"del(.l[0], .l[0])", "{l: [1, 2]}", "{l: [2]}"},
      {"del(.m.k[0].z)", "{m: {k: [{z: 1, w: 2}]}}", "{m: {k: [{w: 2}]}}"},
      {"del(.[0])", "{a: 1}", "{a: 1}"},
      {".", "{a: 1}", "{a: 1}"},
      {". + {\"b\": 2}", "{a: 1}", "{a: 1, b: 2}"},
      {"{\"name\": .name}", "{name: n, port: 1}", "{name: n}"},
      {"., .", "{a: 1}", "", "expression produced 2 results; collect them with [...]"},
      {".name", "{name: n}", "", "filter expression must produce a mapping, got !!str"},
      {"select(false)", "{a: 1}", "", "filter expression produced no result; a mapping is required"},
      {".a = 1 | del(.b) | . * {\"c\": {\"d\": 1}}", "{b: 2}", "{a: 1, c: {d: 1}}"},
  };
  for (const Case& c : cases) Check(c, Applied(c.expr, c.input));
}

TEST(OverrideStatements, ResolveRecordsConcretePaths) {
  auto e = NewOverrideExpr("(.m[] | .l[-1]) = 0").value();
  const auto& st = std::get<overrideAssignStatement>(e.Statements().front());
  // The input names b before a, yet a must come first because iteration goes by sorted key. The
  // index -1 has to be recorded as a real position: 0 in the list of one, 1 in the list of two.
  auto sel = resolveOverrideTarget(*st.target, testing::Yaml("{m: {b: {l: [1, 2]}, a: {l: [3]}}}"));
  ASSERT_TRUE(sel.has_value());
  // Asserted rather than expected, because the checks below index both elements.
  ASSERT_EQ(sel->size(), 2u);
  EXPECT_EQ(overridePath{(*sel)[0].path}.String(), ".m.a.l[0]");
  EXPECT_EQ((*sel)[0].value, Value(3));
  EXPECT_EQ(overridePath{(*sel)[1].path}.String(), ".m.b.l[1]");
}

}  // namespace
}  // namespace zelk::override
