/*
 * Splits locale text at "_" into a Locale, joins it back, and picks the locale to show. The split
 * judges only the number of parts, not whether a code exists. localeForSetting sends the stored
 * setting, then the desktop's name, through the same split.
 */
#include "app/l10n/locale.h"

#include <vector>

namespace zelk::app {

std::optional<Locale> getLocaleForString(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text->find('_', start);
    parts.push_back(text->substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  switch (parts.size()) {
    case 1:
      return Locale{parts[0], std::nullopt, std::nullopt};
    case 2:
      return Locale{parts[0], std::nullopt, parts[1]};
    case 3:
      return Locale{parts[0], parts[1], parts[2]};
    default:
      return std::nullopt;
  }
}

std::string localeText(const Locale& locale) {
  std::string text = locale.language;
  if (locale.script) text += "_" + *locale.script;
  if (locale.country) text += "_" + *locale.country;
  return text;
}

Locale localeForSetting(const std::optional<std::string>& setting, const std::optional<std::string>& desktopLocale) {
  if (std::optional<Locale> stored = getLocaleForString(setting)) return *stored;
  if (desktopLocale) {
    const std::string name = desktopLocale->substr(0, desktopLocale->find_first_of(".@"));
    // ".UTF-8" is cut to an empty name, which would parse as one part, a Locale with an empty
    // language, and keep English from being reached.
    if (!name.empty()) {
      if (std::optional<Locale> desktop = getLocaleForString(name)) return *desktop;
    }
  }
  return Locale{"en", std::nullopt, std::nullopt};
}

}  // namespace zelk::app
