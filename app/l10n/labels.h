// The names that the UI shows for its own values (pages, languages, outbound modes, colour
// scheme variants), in the current language.
#pragma once

#include <optional>
#include <string>

#include "app/enum/enum.h"
#include "app/l10n/locale.h"

namespace zelk::app {

struct PageLabelL10n {
  static std::string label(PageLabel page);
  // The page's one-line description, for the pages that have one.
  static std::optional<std::string> description(PageLabel page);
};

struct LocaleL10n {
  // The language's own name for the seven supported locales; any other locale's text form.
  static std::string label(const Locale& locale);
};

struct ModeL10n {
  static std::string label(Mode mode);
};

struct DynamicSchemeVariantL10n {
  static std::string label(SchemeVariant variant);
};

}  // namespace zelk::app
