// A locale as the UI stores and loads it: a language code with an optional script and an
// optional country code, written "zh", "zh_CN" or "zh_Hant_TW".
#pragma once

#include <optional>
#include <string>

namespace zelk::app {

struct Locale {
  std::string language;
  std::optional<std::string> script;
  std::optional<std::string> country;
  bool operator==(const Locale&) const = default;
};

// The stored form back into a locale: one part is a language, two a language and a country,
// three a language, a script and a country; none for four or more parts, and for none.
std::optional<Locale> getLocaleForString(const std::optional<std::string>& text);

// The text form: the language, then the script and the country where present, joined by "_".
std::string localeText(const Locale& locale);

}  // namespace zelk::app
