// What the dashboard's node selector shows, decided without drawing: which group it follows,
// whether the user may open the node sheet, the node the shown group sends traffic through
// (and, for a group picked inside it, the node that group uses) and the text of the card.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/models/common.h"
#include "app/models/derived/derived_state.h"

namespace zelk::app::pages {

struct ProxySelectorSelection {
  std::optional<std::string> selectedName;  // the shown group's pick
  std::optional<std::string> resolvedName;  // a picked group: the node it uses; else the pick
  std::string groupTestUrl;                 // the shown group's, empty without one
  std::string resolvedTestUrl;              // a picked group: its own, else the shown group's
  bool showsResolved = false;               // a picked group that uses another node
  bool operator==(const ProxySelectorSelection&) const = default;
};

// None without names; else the first whose upper case contains "GLOBAL", else the first.
std::optional<std::string> shownSelectorGroup(const std::vector<std::string>& names);

// The stored pick when not empty, else the current proxy when not empty, else none.
std::optional<std::string> preferFixedThenNow(const std::optional<std::string>& stored,
                                              const std::optional<std::string>& now);

// The selection of the shown group among the core's groups and the stored picks.
ProxySelectorSelection selectionOf(const std::optional<std::string>& shownGroup, bool hasNodes,
                                   const std::vector<Group>& groups, const SelectedMap& picks);

// The card's middle text: the node (a group followed by " - " and the node it uses), or why
// there is nothing to pick. `statusMessage` is the subscription's reason for being invalid.
std::string selectorDisplayText(bool hasNodes, bool usable, const ProxySelectorSelection& selection,
                                const std::optional<std::string>& statusMessage);

// The pill's colour class of a delay: 1..99 fast, 100..199 medium, slower slow.
const char* selectorDelayClass(int64_t delay);

}  // namespace zelk::app::pages
