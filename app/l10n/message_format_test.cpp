/*
 * Drives formatMessage through a small helper, first with plain arguments, then with plural forms,
 * then with patterns that must be refused. A refused pattern gives none, not a partly filled text.
 */
#include "app/l10n/message_format.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelk::app {
namespace {

// The vector parameter lets a case pass a braced list, and it stays alive for the whole call while
// formatMessage reads it through a span.
std::optional<std::string> Format(std::string_view pattern, std::vector<MessageArg> args,
                                  std::string_view language = "en") {
  return formatMessage(pattern, args, language);
}

TEST(MessageFormat, FillsArgumentsByPosition) {
  struct Case {
    const char* pattern;
    std::vector<MessageArg> args;
    const char* text;
  } cases[] = {
      {"Cancel", {}, "Cancel"},
      {" entries", {}, " entries"},
      {"Retry ({0}/{1})", {int64_t{2}, int64_t{5}}, "Retry (2/5)"},
      {"{1} of {0}", {int64_t{2}, int64_t{5}}, "5 of 2"},
      {"{0}{0}", {std::string("ab")}, "abab"},
      {"{ 0 }!", {std::string("x")}, "x!"},
      {"profile {0} has", {std::string()}, "profile  has"},
      {"# {0}", {int64_t{-7}}, "# -7"},  // "#" is plain text outside a plural form
      {"{0}", {1.5}, "1.5"},
      {"{0}", {2.0}, "2"},
      {"{0}", {int64_t{1234567}}, "1234567"},
      {"Line\n\"quoted\"", {}, "Line\n\"quoted\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.pattern, c.args), c.text) << c.pattern;
}

TEST(MessageFormat, ChoosesAPluralFormExactValueFirstThenTheLanguagesCategory) {
  const char* en = "{0, plural, one {1 proxy} other {# proxies}}";
  const char* ru = "{0, plural, =0 {нет} one {# день} few {# дня} many {# дней} other {# дня}}";
  struct Case {
    const char* pattern;
    const char* language;
    MessageArg count;
    const char* text;
  } cases[] = {
      {en, "en", int64_t{1}, "1 proxy"},
      {en, "en", int64_t{0}, "0 proxies"},
      {en, "en", int64_t{2}, "2 proxies"},
      {en, "en", 1.0, "1 proxy"},
      {en, "en", 1.5, "1.5 proxies"},
      {en, "ja", int64_t{1}, "1 proxies"},
      {ru, "ru", int64_t{0}, "нет"},
      {ru, "ru", int64_t{1}, "1 день"},
      {ru, "ru", int64_t{3}, "3 дня"},
      {ru, "ru", int64_t{25}, "25 дней"},
      {ru, "ru", 2.5, "2.5 дня"},
      {"{0, plural, other {# of {1}}}", "en", int64_t{3}, nullptr},  // {1} is not given
  };
  for (const auto& c : cases) {
    auto text = Format(c.pattern, {c.count}, c.language);
    // A null text stands for an expected none; it needs its own branch because comparing a string
    // with a null char pointer is undefined.
    if (c.text)
      EXPECT_EQ(text, c.text) << c.pattern << " " << messageArgText(c.count);
    else
      EXPECT_EQ(text, std::nullopt) << c.pattern;
  }
  EXPECT_EQ(Format("{0, plural, other {# of {1}}}", {int64_t{3}, std::string("9")}), "3 of 9");
}

// The only argument is the integer 2. So "{1}" names an argument that isn't given, and "one {x}"
// alone fails because 2 is not "one" in English and no "other" form follows.
TEST(MessageFormat, AMalformedPatternGivesNone) {
  const char* cases[] = {
      "{",
      "}",
      "a } b",
      "{0",
      "{x}",
      "{1}",
      "{0, select, other {x}}",
      "{0, plural, one {x}}",
      "{0, plural, sometimes {x} other {y}}",
      "{0, plural, one {x} other {y}",
      "{0, plural, one x}",
  };
  for (const char* pattern : cases) EXPECT_EQ(Format(pattern, {int64_t{2}}), std::nullopt) << pattern;
}

}  // namespace
}  // namespace zelk::app
