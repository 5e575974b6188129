// The excluded SSIDs as the on-demand page edits them: the dialog's check and the list after an
// add or an edit. SSIDs are compared exactly (case and blanks count). Plain data.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelk::app::settings_pages {

inline constexpr int kMaxSsidLength = 32;

// The message for the typed text (none when it passes): empty, or already on the list and not
// the SSID being edited.
std::optional<std::string> ValidateSsid(const std::vector<std::string>& list, const std::optional<std::string>& edited,
                                        const std::string& text);
// The list after the dialog answered `text` for `edited` (none: an add): none when nothing
// changes (the same text). Repeated entries go (the first kept), the edited one too, and the
// text comes last.
std::optional<std::vector<std::string>> SsidsAfter(const std::vector<std::string>& list,
                                                   const std::optional<std::string>& edited, const std::string& text);
// The list without the selected SSIDs.
std::vector<std::string> SsidsWithout(const std::vector<std::string>& list, const std::set<std::string>& selected);

}  // namespace zelk::app::settings_pages
