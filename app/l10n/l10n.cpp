/*
 * Turns a locale into the process's current language and matches preferred locales to the ones
 * offered. Loading writes the locale's name into the shared MessageRegistry, and catalogue objects
 * read it back from there, so they can be created and copied without carrying state. The
 * delegate's functions work on the list of supported locales alone.
 */
#include "app/l10n/l10n.h"

#include <algorithm>
#include <stdexcept>

#include "app/l10n/locale_name.h"
#include "app/l10n/message_registry.h"

namespace zelk::app {
namespace {

// Codes that the ISO lists replaced, as the toolkit maps them before it compares languages.
std::string_view ReplacedLanguage(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kReplaced[] = {
      {"in", "id"}, {"iw", "he"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}, {"aam", "aas"}, {"tl", "fil"}};
  for (const auto& [old, now] : kReplaced)
    if (old == code) return now;
  return code;
}

}  // namespace

const std::array<Locale, 7>& AppLocalizations::supportedLocales() {
  // resolve() refers to entries 0 and 5 by index, so English must stay first and zh_CN sixth.
  static const std::array<Locale, 7> locales = {
      Locale{"en", std::nullopt, std::nullopt}, Locale{"ja", std::nullopt, std::nullopt},
      Locale{"ko", std::nullopt, std::nullopt}, Locale{"ru", std::nullopt, std::nullopt},
      Locale{"vi", std::nullopt, std::nullopt}, Locale{"zh", std::nullopt, "CN"},
      Locale{"zh", std::nullopt, "TW"}};
  return locales;
}

AppLocalizations AppLocalizations::load(const Locale& locale) {
  MessageRegistry& registry = MessageRegistry::instance();
  std::string name = localeNameOf(locale);
  // Comes before setCurrentLocale, which takes the name by move. The name is set even when no
  // table was found, and English then shows.
  registry.initializeMessages(name);
  registry.setCurrentLocale(std::move(name));
  return AppLocalizations();
}

AppLocalizations AppLocalizations::load(std::string_view localeText) {
  return load(getLocaleForString(std::string(localeText)).value_or(Locale{"en", std::nullopt, std::nullopt}));
}

const AppLocalizations& AppLocalizations::of() {
  static const AppLocalizations catalogue;
  return catalogue;
}

std::optional<std::string> AppLocalizations::locale() const { return MessageRegistry::instance().currentLocale(); }

bool AppLocalizationDelegate::isSupported(const Locale& locale) {
  const std::string_view language = ReplacedLanguage(locale.language);
  return std::ranges::any_of(AppLocalizations::supportedLocales(),
                             [&](const Locale& s) { return ReplacedLanguage(s.language) == language; });
}

Locale AppLocalizationDelegate::resolve(const Locale& preferred) {
  const auto& supported = AppLocalizations::supportedLocales();
  auto byCountry = [&](const std::optional<std::string>& country) -> const Locale* {
    // The check that a country is given matters: an absent one would equal the absent country of
    // "en" and select English.
    for (const Locale& s : supported)
      if (country && s.country == country) return &s;
    return nullptr;
  };
  for (const Locale& s : supported)
    if (s.language == preferred.language && s.country == preferred.country && !preferred.script) return s;
  if (preferred.language == "zh") {
    if (const Locale* s = byCountry(preferred.country)) return *s;
    return supported[5];
  }
  for (const Locale& s : supported)
    if (s.language == preferred.language) return s;
  if (const Locale* s = byCountry(preferred.country)) return *s;
  return supported[0];
}

const AppLocalizations& appLocalizations() {
  // The test is for a current locale, not for a table, so a locale without translations does not
  // throw.
  if (!MessageRegistry::instance().currentLocale())
    throw std::logic_error("the message catalogue was read before it was loaded");
  return AppLocalizations::of();
}

const AppLocalizations& currentAppLocalizations() { return appLocalizations(); }

}  // namespace zelk::app
