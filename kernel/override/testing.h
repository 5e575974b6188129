// Helpers of this package's tests: values written as YAML, streams of an expression text, and
// statements applied to an entry.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kernel/override/eval.h"
#include "kernel/override/override_expr.h"
#include "kernel/override/parser.h"

namespace zelk::override::testing {

inline structure::Value Yaml(std::string_view text) {
  auto v = structure::ParseYaml(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().Message());
  return v ? *v : structure::Value();
}

// The stream of `expr` on `input` (YAML) as a list value, or the error's text.
struct Outcome {
  structure::Value values;
  std::string error;
};

inline Outcome StreamOf(std::string_view expr, std::string_view input) {
  auto e = parseOverrideValueExpr(expr);
  if (!e) return {{}, "parse: " + e.error().Message()};
  auto s = evalOverrideStream(*e, Yaml(input));
  if (!s) return {{}, s.error().Message()};
  return {structure::Value(structure::List(s->begin(), s->end())), ""};
}

// A compiled override applied to `entry` (YAML): the edited entry, or the error's text.
inline Outcome Applied(std::string_view expr, std::string_view entry) {
  auto e = NewOverrideExpr(expr);
  if (!e) return {{}, "parse: " + e.error().Message()};
  structure::Value v = Yaml(entry);
  auto ok = e->Apply(v);
  if (!ok) return {{}, ok.error().Message()};
  return {v, ""};
}

// One row of a table: the expected values as YAML, or the expected error text.
struct Case {
  std::string expr;
  std::string input;
  std::string want;  // YAML of the expected stream (or entry); empty when an error is wanted
  std::string error = {};
};

inline void Check(const Case& c, const Outcome& got) {
  SCOPED_TRACE("expression: " + c.expr + "  input: " + c.input);
  if (!c.error.empty()) {
    EXPECT_EQ(got.error, c.error);
    return;
  }
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.values, Yaml(c.want)) << "got " << got.values;
}

}  // namespace zelk::override::testing
