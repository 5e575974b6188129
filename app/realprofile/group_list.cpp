/*
 * Walks the core's name order, keeps the entries with a known group type, swaps their member names
 * for full entries and hands the parsed groups to computeSort. The async form does this on a
 * worker.
 */
#include "app/realprofile/group_list.h"

#include <map>

#include "app/common/async/worker.h"
#include "app/compute/group_compute.h"

namespace zelk::app {

ui::Result<std::vector<Group>> _toGroupsTask(const ComputeGroupsState& state) {
  if (state.proxiesData.proxies.empty()) return std::vector<Group>{};
  // The pointers lead into state, so an entry is copied before its "all" is replaced.
  std::map<std::string, const Json*> byName;
  for (const auto& [name, entry] : state.proxiesData.proxies) byName.emplace(name, &entry);
  std::vector<Group> groups;
  for (const auto& name : state.proxiesData.all) {
    auto found = byName.find(name);
    // A name without an entry becomes an empty object, which the type check below drops.
    Json entry = found == byName.end() ? Json::object() : *found->second;
    auto type = entry.find("type");
    if (type == entry.end() || !type->is_string() || !GetGroupType(type->get<std::string>())) continue;
    Json members = Json::array();
    if (auto all = entry.find("all"); all != entry.end() && all->is_array()) {
      for (const auto& member : *all) {
        if (!member.is_string()) continue;
        // Members without an entry are left out; the others keep their order.
        if (auto m = byName.find(member.get<std::string>()); m != byName.end()) members.push_back(*m->second);
      }
    }
    entry["all"] = std::move(members);
    auto group = Group::fromJson(entry);
    if (!group) return ui::Fail(group.error());
    groups.push_back(std::move(*group));
  }
  return computeSort(state.defaultTestUrl, state.delayMap, groups, state.selectedMap, state.sortType);
}

ui::Future<ui::Result<std::vector<Group>>> toGroupsTask(ComputeGroupsState state) {
  // The job owns the state, so the caller's copy may go away before it runs.
  return ui::OnWorker([state = std::move(state)] { return _toGroupsTask(state); });
}

}  // namespace zelk::app
