/*
 * Pure functions behind the SSID dialog: one judges the typed text, the others build a new list
 * and leave the one they were given unchanged.
 */
#include "app/pages/settings/ssid_list.h"

#include <algorithm>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"

namespace zelk::app::settings_pages {

std::optional<std::string> ValidateSsid(const std::vector<std::string>& list, const std::optional<std::string>& edited,
                                        const std::string& text) {
  const auto& l = AppLocalizations::of();
  if (text.empty()) return ui::Trim(l.emptyTip("SSID"));
  // An empty optional equals no string, so an add gets no exemption here.
  if (std::ranges::find(list, text) != list.end() && text != edited) return ui::Trim(l.existsTip("SSID"));
  return std::nullopt;
}

std::optional<std::vector<std::string>> SsidsAfter(const std::vector<std::string>& list,
                                                   const std::optional<std::string>& edited, const std::string& text) {
  if (edited && *edited == text) return std::nullopt;
  std::vector<std::string> out;
  // Searching the output instead of the input drops repeats: A, C, A plus D gives A, C, D.
  for (const auto& ssid : list)
    if (std::ranges::find(out, ssid) == out.end() && ssid != edited) out.push_back(ssid);
  // Appended without a search, so ValidateSsid must have refused a listed text before.
  out.push_back(text);
  return out;
}

std::vector<std::string> SsidsWithout(const std::vector<std::string>& list, const std::set<std::string>& selected) {
  std::vector<std::string> out;
  for (const auto& ssid : list)
    if (!selected.contains(ssid)) out.push_back(ssid);
  return out;
}

}  // namespace zelk::app::settings_pages
