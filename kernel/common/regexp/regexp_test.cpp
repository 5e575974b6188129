/*
 * Pins down the behaviour of the regexp wrapper: compiling a pattern, searching and replacing with
 * it, and turning a backtick-separated list into filters. Compile and CompileFilters return either
 * a value or an error, so each test asserts which one it holds before dereferencing it. The tests
 * share no state.
 */
#include "kernel/common/regexp/regexp.h"

#include <gtest/gtest.h>

namespace zelk::regexp {
namespace {

TEST(Regexp, SearchesAnywhereWithPerlSyntax) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"HK", "Premium HK 01", true},
      {"^HK", "Premium HK 01", false},
      {"(?i)premium", "PREMIUM US", true},
      {"^(?!.*(expire|traffic)).*$", "US 01", true},
      {"^(?!.*(expire|traffic)).*$", "traffic left: 10G", false},
      {"(?<=香港)\\d+", "香港01", true},
      {"(a)\\1", "xaay", true},
      {"^.{2}$", "香港", true},  // characters, not bytes
      {"", "anything", true},
  };
  for (const auto& c : cases) {
    auto re = Regexp::Compile(c.pattern);
    ASSERT_TRUE(re) << c.pattern << ": " << re.error().Message();
    EXPECT_EQ(re->MatchString(c.text), c.match) << c.pattern << " ~ " << c.text;
    EXPECT_EQ(re->String(), c.pattern);
  }
  // Invalid UTF-8 in a name is no match, never a fault.
  auto re = Regexp::Compile("a.b");
  ASSERT_TRUE(re);
  EXPECT_FALSE(re->MatchString("\xff\xfe"));
}

TEST(Regexp, ReportsWhereAPatternBreaks) {
  auto re = Regexp::Compile("ab(");
  ASSERT_FALSE(re);
  // "ab(" is three characters long, so offset 3 is its end, where the group is still unclosed.
  EXPECT_NE(re.error().Message().find("at offset 3"), std::string::npos) << re.error().Message();
  // Splits into "ok" and "["; the message must name only the piece that failed.
  auto filters = CompileFilters("ok`[");
  ASSERT_FALSE(filters);
  EXPECT_TRUE(filters.error().Message().starts_with("invalid filter regex [: ")) << filters.error().Message();
}

TEST(Regexp, SplitsKeepingEmptyPieces) {
  EXPECT_EQ(SplitAll("a``b", '`'), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(SplitAll("", '|'), (std::vector<std::string_view>{""}));
  auto filters = CompileFilters("HK`");
  ASSERT_TRUE(filters);
  ASSERT_EQ(filters->size(), 2u);
  // The trailing backtick leaves an empty second piece, which compiles to a pattern matching every
  // name.
  EXPECT_TRUE((*filters)[1].MatchString("any name"));
}

}  // namespace
}  // namespace zelk::regexp

namespace zelk::regexp {
namespace {

TEST(Regexp, ReplacesEveryMatchWithGroups) {
  auto re = Regexp::Compile("(?<c>[A-Z]{2}) ?(\\d+)");
  ASSERT_TRUE(re);
  // The named group is also number 1, so the digits are $2; the optional space is matched but not
  // put back.
  EXPECT_EQ(re->ReplaceAllString("HK 01 | US2", "${c}-$2").value(), "HK-01 | US-2");
  EXPECT_EQ(re->ReplaceAllString("none", "x").value(), "none");
  // "$$" yields a literal dollar, leaving the 1 as plain text.
  EXPECT_EQ(re->ReplaceAllString("JP 3", "$$1").value(), "$1");
  EXPECT_FALSE(re->ReplaceAllString("JP 3", "${missing}").has_value());
  auto hk = Regexp::Compile("HK");
  ASSERT_TRUE(hk);
  EXPECT_EQ(hk->ReplaceAllString("HK 01", "Hong Kong").value(), "Hong Kong 01");
}

}  // namespace
}  // namespace zelk::regexp
