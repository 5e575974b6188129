/*
 * Derives what the proxy pages show from raw holders such as the stored profiles, the current
 * profile id and the core's groups. One chain leads from the id to the profile, its selection map
 * and the remembered choice of one group. Another takes the groups of the mode, blanks their
 * selections and searches the result. The selection views join the remembered choices with the raw
 * groups, because the blanked ones no longer hold the kernel's choice.
 */
#include "app/providers/group_views.h"

#include "app/common/utils/text.h"
#include "app/compute/group_compute.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"

namespace zelk::app {

using ui::store::Lifetime;
using ui::store::Ref;

// Any run time counts as running, 0 included; only an absent one means stopped.
const ui::store::DerivedProvider<bool> isStartProvider{"isStartProvider", Lifetime::kAutoDispose,
                                                       [](Ref& ref) { return ref.watch(runTimeProvider).has_value(); }};

const ui::store::DerivedFamily<std::optional<Profile>, std::optional<int64_t>> profileProvider{
    "profileProvider", Lifetime::kAutoDispose,
    [](Ref& ref, const std::optional<int64_t>& id) -> std::optional<Profile> {
      // Without an id the profile list is not watched at all, so its changes do not reach this
      // view.
      if (!id) return std::nullopt;
      return ref.watch(profilesProvider, [id = *id](const std::vector<Profile>& profiles) -> std::optional<Profile> {
        const Profile* p = getProfile(profiles, id);
        // getProfile points into the watched list, so the profile is copied out to outlive a
        // change of that list.
        return p ? std::optional<Profile>(*p) : std::nullopt;
      });
    }};

const ui::store::DerivedProvider<std::optional<Profile>> currentProfileProvider{
    "currentProfileProvider", Lifetime::kAutoDispose,
    [](Ref& ref) { return ref.watch(profileProvider(ref.watch(currentProfileIdProvider))); }};

const ui::store::DerivedProvider<SelectedMap> selectedMapProvider{
    "selectedMapProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      const auto& profile = ref.watch(currentProfileProvider);
      return profile ? profile->selectedMap : SelectedMap{};
    }};

const ui::store::DerivedFamily<std::optional<std::string>, std::string> proxyNameProvider{
    "proxyNameProvider", Lifetime::kAutoDispose, [](Ref& ref, const std::string& group) {
      // The selector narrows the watch to one entry: a new choice in another group leaves this
      // view's value as it was.
      return ref.watch(selectedMapProvider, [group](const SelectedMap& m) -> std::optional<std::string> {
        auto it = m.find(group);
        return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
      });
    }};

std::vector<Group> GroupsOfMode(const std::vector<Group>& groups, Mode mode) {
  std::vector<Group> out;
  if (mode == Mode::direct) return out;
  for (const auto& g : groups) {
    // An unset hidden flag counts as visible. In rule mode the groups GLOBAL, Proxy and a hidden
    // one give Proxy alone; global mode passes over this line and gives all three.
    if (mode == Mode::rule && (g.hidden.value_or(false) || g.name == "GLOBAL")) continue;
    Group blank = g;
    blank.now = "";
    // Members carry a selection too when they are groups themselves, so blanking the outer one
    // alone would still let a nested switch change the result.
    for (auto& p : blank.all) p.now = "";
    out.push_back(std::move(blank));
  }
  return out;
}

std::vector<Group> FilterGroups(const std::vector<Group>& groups, const std::string& text) {
  // An empty search returns the list as it is, including groups without members, which a search
  // with text drops.
  if (text.empty()) return groups;
  const std::string needle = ui::Lower(text);
  std::vector<Group> out;
  for (const auto& g : groups) {
    // The match is on member names, not on the group's name, and works on a copy so that the
    // watched list stays untouched. For "01", a group of HK-01 and JP-01 keeps both, while a group
    // with no members falls out.
    Group kept = g;
    std::erase_if(kept.all, [&](const Proxy& p) { return ui::Lower(p.name).find(needle) == std::string::npos; });
    if (!kept.all.empty()) out.push_back(std::move(kept));
  }
  return out;
}

const ui::store::DerivedProvider<GroupsState> currentGroupsStateProvider{
    "currentGroupsStateProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      // Selecting the mode alone keeps other edits of the configuration from rebuilding the group
      // list.
      Mode mode = ref.watch(patchVortaConfigProvider, [](const PatchVortaConfig& p) { return p.mode; });
      return GroupsState{GroupsOfMode(ref.watch(groupsProvider), mode)};
    }};

const ui::store::DerivedFamily<GroupsState, std::string> filterGroupsStateProvider{
    "filterGroupsStateProvider", Lifetime::kAutoDispose, [](Ref& ref, const std::string& text) {
      return GroupsState{FilterGroups(ref.watch(currentGroupsStateProvider).value, text)};
    }};

const ui::store::DerivedFamily<std::optional<std::string>, std::string> selectedProxyNameProvider{
    "selectedProxyNameProvider", Lifetime::kAutoDispose,
    [](Ref& ref, const std::string& name) -> std::optional<std::string> {
      const auto remembered = ref.watch(proxyNameProvider(name));
      // The raw groups are needed here for the kernel's choice. Only the named group is selected,
      // and it is copied because getGroup points into the list.
      auto group = ref.watch(groupsProvider, [name](const std::vector<Group>& groups) -> std::optional<Group> {
        const Group* g = getGroup(groups, name);
        return g ? std::optional<Group>(*g) : std::nullopt;
      });
      if (!group) return std::nullopt;
      // With nothing remembered the group gets an empty name, which lets it fall back to the
      // kernel's choice.
      return group->getCurrentSelectedName(remembered.value_or(""));
    }};

const ui::store::DerivedFamily<SelectedProxyState, std::string> realSelectedProxyStateProvider{
    "realSelectedProxyStateProvider", Lifetime::kAutoDispose, [](Ref& ref, const std::string& name) {
      // Following nested groups may touch several groups and several remembered choices, so both
      // are watched whole instead of by one entry.
      return computeRealSelectedProxyState(name, ref.watch(groupsProvider), ref.watch(selectedMapProvider));
    }};

}  // namespace zelk::app
