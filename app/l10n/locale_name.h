// Locale names as the message tables are keyed ("en", "zh_CN"): the canonical form of a name,
// and the names under which a table may serve it, in the order they are tried.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/l10n/locale.h"

namespace zelk::app {

// "C" -> "en_ISO"; "en_us" -> "en_US", "zh-cn" -> "zh_CN"; "zh_Hant_TW" and short names stay.
std::string canonicalizedLocale(std::string_view name);

// The name of a loaded locale in canonical form: its language alone when its country is
// present but empty, otherwise its text form.
std::string localeNameOf(const Locale& locale);

// The candidates for a name, first choice first: the name, its canonical form, its language
// and region without the script ("zh_Hant_TW" -> "zh_TW"), and its language alone
// ("en_US" -> "en"). Repeated candidates are left out.
std::vector<std::string> localeNameCandidates(std::string_view name);

// The first candidate of `name` that `available` accepts, or none.
std::optional<std::string> matchLocaleName(std::string_view name,
                                           const std::function<bool(std::string_view)>& available);

}  // namespace zelk::app
