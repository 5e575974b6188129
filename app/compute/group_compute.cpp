/*
 * Orders the members of proxy groups and finds the proxy a name ends at. Sorting by delay relies
 * on the second part: each member is followed through nested groups to its end, and the delay
 * recorded there ranks it. Sorting works on positions and copies the members once the order is
 * known. The inputs are only read, and results are returned as new values.
 */
#include "app/compute/group_compute.h"

#include <algorithm>
#include <numeric>
#include <set>

#include "app/common/utils/text.h"

namespace zelk::app {
namespace {

// The first of the two that is not blank, trimmed; empty when both are.
std::string FirstNonBlank(const std::optional<std::string>& a, const std::string& b) {
  // A URL of blanks counts as absent, so "  " falls through to the second text.
  if (a) {
    std::string t = ui::Trim(*a);
    if (!t.empty()) return t;
  }
  return ui::Trim(b);
}

// A copy ordered by the comparison of positions; members that compare equal keep their
// order, so a list does not reshuffle between two builds.
template <class Less>
std::vector<Proxy> OrderedBy(const std::vector<Proxy>& proxies, Less&& less) {
  std::vector<size_t> order(proxies.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // std::sort may swap equal elements, so the smaller index wins a tie. Sorting indexes also lets
  // `less` look into side arrays that are kept in input order.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return less(a, b) || (!less(b, a) && a < b); });
  std::vector<Proxy> sorted;
  sorted.reserve(proxies.size());
  for (size_t i : order) sorted.push_back(proxies[i]);
  return sorted;
}

}  // namespace

std::vector<Proxy> sortOfName(const std::vector<Proxy>& proxies) {
  // Strings compare byte by byte, so "B" comes before "a".
  return OrderedBy(proxies, [&](size_t a, size_t b) { return proxies[a].name < proxies[b].name; });
}

std::vector<Proxy> sortOfDelay(const std::vector<Proxy>& proxies, const DelayMap& delayMap,
                               const std::vector<Group>& groups, const SelectedMap& selectedMap,
                               const std::string& testUrl) {
  // Each member is resolved once, not once per comparison.
  std::vector<DelayState> states;
  // states[i] belongs to proxies[i]; the comparison below needs the two to stay in step.
  states.reserve(proxies.size());
  for (const Proxy& p : proxies)
    states.push_back(computeProxyDelayState(delayMap, groups, p.name, selectedMap, testUrl));
  return OrderedBy(proxies, [&](size_t a, size_t b) { return states[a].compareTo(states[b]) < 0; });
}

std::vector<Group> computeSort(const std::string& defaultTestUrl, const DelayMap& delayMap,
                               const std::vector<Group>& groups, const SelectedMap& selectedMap,
                               ProxiesSortType sortType) {
  std::vector<Group> out;
  out.reserve(groups.size());
  for (const Group& group : groups) {
    Group copy = group;
    switch (sortType) {
      case ProxiesSortType::none:
        break;
      case ProxiesSortType::name:
        copy.all = sortOfName(group.all);
        break;
      case ProxiesSortType::delay:
        // Resolving members needs the full list of input groups, since a member may itself be a
        // group.
        copy.all = sortOfDelay(group.all, delayMap, groups, selectedMap, FirstNonBlank(group.testUrl, defaultTestUrl));
        break;
    }
    out.push_back(std::move(copy));
  }
  return out;
}

SelectedProxyState getRealSelectedProxyState(SelectedProxyState state, const std::vector<Group>& groups,
                                             const SelectedMap& selectedMap) {
  std::set<std::string> passed;
  while (!state.proxyName.empty()) {
    const Group* group = getGroup(groups, state.proxyName);
    // Set before the lookup, so a non-empty name reports true even when no group bears it; only an
    // empty name leaves the flag as given.
    state.group = true;
    // Ends the walk at a plain proxy, or at a group seen before. With A choosing B and B choosing
    // A, the walk passes A and B and stops when A fails to insert, leaving the name "A" and B's
    // URL.
    if (!group || !passed.insert(group->name).second) return state;
    auto selected = selectedMap.find(group->name);
    std::string member = group->getCurrentSelectedName(selected == selectedMap.end() ? "" : selected->second);
    if (member.empty()) return state;
    state.proxyName = std::move(member);
    // Overwritten even when this group has no URL, so an outer group's URL does not stick to an
    // inner choice.
    state.testUrl = group->testUrl;
  }
  return state;
}

SelectedProxyState computeRealSelectedProxyState(const std::string& name, const std::vector<Group>& groups,
                                                 const SelectedMap& selectedMap) {
  return getRealSelectedProxyState(SelectedProxyState{name, false, std::nullopt}, groups, selectedMap);
}

DelayState computeProxyDelayState(const DelayMap& delayMap, const std::vector<Group>& groups,
                                  const std::string& proxyName, const SelectedMap& selectedMap,
                                  const std::string& testUrl) {
  SelectedProxyState resolved = computeRealSelectedProxyState(proxyName, groups, selectedMap);
  std::string url = FirstNonBlank(resolved.testUrl, testUrl);
  int64_t delay = 0;
  if (auto byUrl = delayMap.find(url); byUrl != delayMap.end()) {
    if (auto byName = byUrl->second.find(resolved.proxyName); byName != byUrl->second.end()) {
      // An entry without a value reads as 0, the same as no entry at all.
      delay = byName->second.value_or(0);
    }
  }
  return DelayState{delay, resolved.group};
}

std::string delayTestKey(const std::string& testUrl, const std::string& proxyName) {
  std::string key;
  key.reserve(testUrl.size() + 1 + proxyName.size());
  key += testUrl;
  // Keeps the two texts apart: without it ("a", "bc") and ("ab", "c") would share the key "abc".
  key += '\0';
  key += proxyName;
  return key;
}

}  // namespace zelk::app
