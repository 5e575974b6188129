/*
 * Runs whole expressions from text to edited entry, so lexer, parser and statements are exercised
 * together. The first tests look at compiling and at what Apply does on failure, a table then
 * covers typical edits of a proxy entry, and the last test compiles expressions through the
 * configuration decoder.
 */
#include "kernel/override/override_expr.h"

#include <gtest/gtest.h>

#include "kernel/common/structure/decoder.h"
#include "kernel/override/testing.h"

namespace zelk::override {
namespace {

using testing::Applied;
using testing::Case;
using testing::Check;

TEST(OverrideExpr, KeepsSourceAndStatements) {
  auto e = NewOverrideExpr(".a = 1 | .b = 2");
  ASSERT_TRUE(e.has_value()) << e.error().Message();
  EXPECT_EQ(e->String(), ".a = 1 | .b = 2");
  EXPECT_EQ(e->MarshalText(), ".a = 1 | .b = 2");
  EXPECT_EQ(e->Statements().size(), 2u);
}

TEST(OverrideExpr, UnmarshalTextFailsOnSyntaxError) {
  OverrideExpr e;
  auto ok = e.UnmarshalText(".a = ");
  ASSERT_FALSE(ok.has_value());
  // The text is five bytes long, so the end token sits at offset 5 and is reported as column 6.
  EXPECT_EQ(ok.error().Message(), "column 6: expected value");
  ASSERT_TRUE(e.UnmarshalText(".udp = true").has_value());
  EXPECT_EQ(e.String(), ".udp = true");
}

TEST(OverrideExpr, AppliesStatementsInOrderAndKeepsEditsBeforeAFailure) {
  // The third statement compiles but fails when run, after the first two have set a to 1 and b to
  // 2; those edits must survive and c must not appear.
  auto e = NewOverrideExpr(".a = 1 | .b = (.a + 1) | .c = (1 % 0)");
  ASSERT_TRUE(e.has_value());
  structure::Map entry{{"name", "n"}};
  auto ok = e->Apply(entry);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().Message(), "cannot modulo by zero");
  EXPECT_EQ(structure::Value(entry), testing::Yaml("{name: n, a: 1, b: 2}"));
}

TEST(OverrideExpr, RefusesAnEntryThatIsNoMapping) {
  // A lone `.` compiles as a filter, so the refusal comes from Apply and not from the parser.
  auto e = NewOverrideExpr(".");
  ASSERT_TRUE(e.has_value());
  structure::Value v("text");
  auto ok = e->Apply(v);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().Message(), "override-expr applies to a mapping, got !!str");
}

TEST(OverrideExpr, ProxyEntryEdits) {
  // A select that matches nothing is an error and not a skipped edit, as the vmess row shows. In
  // the sub row `\\w` decodes to `\w`, and the two groups of `HK 01` are swapped into `01-HK`.
  const Case cases[] = {
      {R"((.name) = "HK " + .name)", "{name: a}", R"({name: "HK a"})"},
      {".udp = true | .skip-cert-verify = false", "{name: a}", "{name: a, udp: true, skip-cert-verify: false}"},
      {R"(.ws-opts.headers.Host = "h")", "{name: a}", "{name: a, ws-opts: {headers: {Host: h}}}"},
      {R"(select(.type == "ss") | .plugin = "obfs")", "{name: a, type: ss}", "{name: a, type: ss, plugin: obfs}"},
      {R"(select(.type == "ss") | .plugin = "obfs")", "{name: a, type: vmess}", "",
       "filter expression produced no result; a mapping is required"},
      {R"(.name |= sub("^(\\w+) (\\d+)$"; "${2}-$1"))", "{name: HK 01}", "{name: 01-HK}"},
      {"del(.smux) | .port += 1", "{name: a, port: 80, smux: {enabled: true}}", "{name: a, port: 81}"},
  };
  for (const Case& c : cases) Check(c, Applied(c.expr, c.input));
}

struct WithExprs {
  std::vector<OverrideExpr> exprs;
  static constexpr std::string_view kTypeName = "WithExprs";
  static constexpr auto kFields =
      structure::Fields(structure::Field("override-expr", &WithExprs::exprs, structure::kOmitEmpty));
};

TEST(OverrideExpr, DecodesFromConfiguration) {
  WithExprs rec;
  auto ok = structure::ProviderDecoder().Decode(testing::Yaml("override-expr: ['.a = 1', '.b |= . + 1']"), &rec);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  ASSERT_EQ(rec.exprs.size(), 2u);
  EXPECT_EQ(rec.exprs[1].String(), ".b |= . + 1");
  WithExprs bad;
  auto fail = structure::ProviderDecoder().Decode(testing::Yaml("override-expr: ['.a = ']"), &bad);
  ASSERT_FALSE(fail.has_value());
  // Searches for the parser's message inside the decoder's, so context added around it does not
  // break the test.
  EXPECT_NE(fail.error().Message().find("column 6: expected value"), std::string::npos) << fail.error().Message();
}

}  // namespace
}  // namespace zelk::override
