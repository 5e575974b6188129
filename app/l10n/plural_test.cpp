#include "app/l10n/plural.h"

#include <gtest/gtest.h>

namespace zelk::app {
namespace {

using enum PluralCategory;

TEST(PluralRules, EachShippedLanguageChoosesItsCldrCategory) {
  struct Case {
    const char* language;
    const char* number;
    PluralCategory category;
  } cases[] = {
      // English: one for the integer 1 alone.
      {"en", "1", one},
      {"en", "0", other},
      {"en", "2", other},
      {"en", "11", other},
      {"en", "21", other},
      {"en", "1.0", other},
      {"en", "1.5", other},
      {"en", "-1", one},
      {"en", "01", one},
      {"en", "101", other},
      // Russian: one, few and many by the last digits of integers; fractions are other.
      {"ru", "1", one},
      {"ru", "21", one},
      {"ru", "101", one},
      {"ru", "11", many},
      {"ru", "111", many},
      {"ru", "2", few},
      {"ru", "4", few},
      {"ru", "22", few},
      {"ru", "104", few},
      {"ru", "12", many},
      {"ru", "14", many},
      {"ru", "5", many},
      {"ru", "0", many},
      {"ru", "20", many},
      {"ru", "1.5", other},
      {"ru", "2.0", other},
      {"ru", "100000000000000000021", one},
      {"ru", "100000000000000000011", many},
      // One form for every number.
      {"ja", "1", other},
      {"ko", "1", other},
      {"vi", "1", other},
      {"zh", "1", other},
      {"zh", "2", other},
      // A table name counts by its language.
      {"zh_CN", "1", other},
      {"en_US", "1", one},
      {"ru_RU", "3", few},
      // Unknown languages and texts that are no decimal number.
      {"de", "1", other},
      {"en", "", other},
      {"en", "one", other},
      {"en", "1.", other},
      {"en", "1e3", other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pluralCategory(c.language, c.number), c.category) << c.language << " " << c.number;
}

TEST(PluralRules, PatternsNameTheSixCategories) {
  EXPECT_EQ(pluralCategoryFromName("zero"), zero);
  EXPECT_EQ(pluralCategoryFromName("few"), few);
  EXPECT_EQ(pluralCategoryFromName("other"), other);
  EXPECT_EQ(pluralCategoryFromName("several"), std::nullopt);
  EXPECT_EQ(pluralCategoryFromName("=1"), std::nullopt);
}

}  // namespace
}  // namespace zelk::app
