/*
 * Pure decisions over the groups and the stored picks, with no widgets or store access. The usual
 * path is to choose the shown group, resolve its pick to a node with selectionOf(), and turn that
 * into text. Stored picks win over the core's current choice, and empty strings count as absent.
 */
#include "app/pages/proxies/proxy_selector_selection.h"

#include <algorithm>
#include <cctype>

#include "app/enum/enum.h"
#include "app/l10n/l10n.h"

namespace zelk::app::pages {
namespace {

std::optional<std::string> PickOf(const SelectedMap& picks, const std::string& group) {
  const auto it = picks.find(group);
  if (it == picks.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::string> shownSelectorGroup(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  for (const auto& name : names) {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Matches part of a name in any case, so "My-Global" qualifies; the name is returned in its
    // own spelling.
    if (upper.find("GLOBAL") != std::string::npos) return name;
  }
  return names.front();
}

std::optional<std::string> preferFixedThenNow(const std::optional<std::string>& stored,
                                              const std::optional<std::string>& now) {
  if (stored && !stored->empty()) return stored;
  if (now && !now->empty()) return now;
  return std::nullopt;
}

ProxySelectorSelection selectionOf(const std::optional<std::string>& shownGroup, bool hasNodes,
                                   const std::vector<Group>& groups, const SelectedMap& picks) {
  if (!hasNodes || !shownGroup) return {};
  const Group* group = getGroup(groups, *shownGroup);
  if (!group) return {};
  const std::string url = group->testUrl.value_or("");
  const auto stored = PickOf(picks, *shownGroup);
  // In a group that computes its choice, pick and node are the same name, so no second name is
  // shown.
  if (IsComputedSelected(group->type)) {
    const auto name = preferFixedThenNow(stored, group->now);
    return {name, name, url, url, false};
  }
  const std::string name = stored && !stored->empty() ? *stored : group->now.value_or("");
  if (name.empty()) return {std::nullopt, std::nullopt, url, "", false};
  const Group* picked = getGroup(groups, name);
  // The pick is a plain node, not a group: it resolves to itself.
  if (!picked) return {name, name, url, url, false};
  // Goes one level deep only. If "Proxy" has the pick "Auto" and Auto now uses "HK 01", the result
  // is selected "Auto", resolved "HK 01", shown as "Auto - HK 01".
  const auto resolved = preferFixedThenNow(PickOf(picks, name), picked->now);
  return {name, resolved ? resolved : std::optional<std::string>(name), url, picked->testUrl.value_or(url),
          resolved && *resolved != name};
}

std::string selectorDisplayText(bool hasNodes, bool usable, const ProxySelectorSelection& selection,
                                const std::optional<std::string>& statusMessage) {
  const auto& l = AppLocalizations::of();
  if (hasNodes && usable) {
    if (!selection.selectedName) return l.noNodesAvailable();
    if (selection.showsResolved && selection.resolvedName && !selection.resolvedName->empty() &&
        *selection.resolvedName != *selection.selectedName)
      return *selection.selectedName + " - " + *selection.resolvedName;
    return selection.resolvedName.value_or(*selection.selectedName);
  }
  if (usable) return l.clickToUpdateNodes();
  return statusMessage.value_or(l.invalidSubscription());
}

// Zero or less would also give "fast"; FollowDelay() filters those out before calling.
const char* selectorDelayClass(int64_t delay) { return delay < 100 ? "fast" : delay < 200 ? "medium" : "slow"; }

}  // namespace zelk::app::pages
