// Views derived from the raw holders: whether the proxy runs, the current profile and its
// remembered selections, and what the proxies page, the proxy selector and the tray show of
// the core's groups (the groups of the current mode, a search over them, the selection of a
// group and the proxy it finally leads to through nested groups).
#pragma once

#include <optional>
#include <string>

#include "app/models/derived/derived_state.h"
#include "app/models/profile.h"
#include "app/store/store.h"

namespace zelk::app {

extern const ui::store::DerivedProvider<bool> isStartProvider;
extern const ui::store::DerivedFamily<std::optional<Profile>, std::optional<int64_t>> profileProvider;
extern const ui::store::DerivedProvider<std::optional<Profile>> currentProfileProvider;
// The current profile's selections; empty without a current profile.
extern const ui::store::DerivedProvider<SelectedMap> selectedMapProvider;
extern const ui::store::DerivedFamily<std::optional<std::string>, std::string> proxyNameProvider;

// The groups of the current mode with every selection blanked, so that switching a member
// does not change it: none in direct mode, all in global mode, the visible ones but "GLOBAL"
// in rule mode.
extern const ui::store::DerivedProvider<GroupsState> currentGroupsStateProvider;
// Members whose name contains the text (case ignored); groups left empty are dropped.
extern const ui::store::DerivedFamily<GroupsState, std::string> filterGroupsStateProvider;
// The member a group shows as selected: the kernel's choice first for URLTest and Fallback
// groups, the remembered one first for the others; none for an unknown group.
extern const ui::store::DerivedFamily<std::optional<std::string>, std::string> selectedProxyNameProvider;
extern const ui::store::DerivedFamily<SelectedProxyState, std::string> realSelectedProxyStateProvider;

// currentGroupsState's rule over a group list.
std::vector<Group> GroupsOfMode(const std::vector<Group>& groups, Mode mode);
std::vector<Group> FilterGroups(const std::vector<Group>& groups, const std::string& text);

}  // namespace zelk::app
