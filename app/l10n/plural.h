// Plural categories by the Unicode CLDR rules for the languages the UI ships (en, ja, ko, ru,
// vi, zh). A number is given by its text form ("1", "21", "1.5"), since the rules look at
// the visible fraction digits as well as the value.
#pragma once

#include <optional>
#include <string_view>

namespace zelk::app {

enum class PluralCategory { zero, one, two, few, many, other };

// The category of the number for the language (its code, "ru"; "zh_CN" counts as "zh").
// Languages without plural forms, and unknown ones, give other; so does a text that is not
// a decimal number.
PluralCategory pluralCategory(std::string_view language, std::string_view number);

// The category that a pattern names "zero", "one", "two", "few", "many" or "other"; none for
// any other word.
std::optional<PluralCategory> pluralCategoryFromName(std::string_view name);

}  // namespace zelk::app
