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

// The locale the UI shows: the language setting where one is stored, else the desktop's locale,
// a POSIX name ("ru_RU.UTF-8", "sr_RS@latin") whose codeset and modifier say nothing about the
// language; else English. Whether a table serves it is the catalogue's business.
Locale localeForSetting(const std::optional<std::string>& setting, const std::optional<std::string>& desktopLocale);

}  // namespace zelk::app
