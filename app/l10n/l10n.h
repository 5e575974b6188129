// The message catalogue: every visible text of the UI by message key, in the language of the
// current locale, with the English message wherever that language's table has none.
//
// `load` makes a locale current (the start-up loads the stored or the system locale before the
// first screen, and the shell's locale manager loads again whenever the language setting
// changes). Catalogue objects hold nothing: every member reads the process's message registry,
// so any object, and texts read before the first load (English), follow the latest load.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/l10n/locale.h"

namespace zelk::app {

class AppLocalizations {
 public:
  // The locales the UI offers, in the order the language pickers list them after "Default".
  static const std::array<Locale, 7>& supportedLocales();

  // Makes the locale current; a locale without a table of its own shows English texts.
  static AppLocalizations load(const Locale& locale);
  // The same for a stored locale text ("zh_CN"); a text that is no locale loads English.
  static AppLocalizations load(std::string_view localeText);

  // The catalogue that the window's widgets read.
  static const AppLocalizations& of();

  // The name of the current locale in canonical form ("en_US", "zh_Hant_TW"), none before
  // the first load.
  std::optional<std::string> locale() const;

#include "app/l10n/catalogue_members.h"
};

// How the window's localisation takes the catalogue: which locales it serves and how a
// locale is loaded.
struct AppLocalizationDelegate {
  // The language is one of the supported ones; script and country are not compared.
  static bool isSupported(const Locale& locale);
  static AppLocalizations load(const Locale& locale) { return AppLocalizations::load(locale); }
  // A new delegate object alone never reloads the catalogue.
  static bool shouldReload(const AppLocalizationDelegate&) { return false; }
  // The supported locale that serves a preferred locale: the locale itself when listed;
  // Chinese by its country (CN or TW), any other Chinese zh_CN; another locale of a listed
  // language that language; an unlisted language by its country CN or TW; else English.
  static Locale resolve(const Locale& preferred);
};

// The catalogue for code without a widget (actions, managers, the tray, the panel client);
// both are the same. Reading either before the first load is a programming error: it throws
// std::logic_error.
const AppLocalizations& appLocalizations();
const AppLocalizations& currentAppLocalizations();

}  // namespace zelk::app
