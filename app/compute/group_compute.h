// Pure helpers over the kernel's proxy groups: the order their members are listed in, the
// concrete proxy a selection ends at when groups select groups, and the key of a running
// delay test. They touch no shared state, so a worker may run them on its own copies.
#pragma once

#include <string>
#include <vector>

#include "app/models/common.h"
#include "app/models/derived/derived_state.h"

namespace zelk::app {

// One group per input group, in the same order; each a copy with only `all` reordered.
std::vector<Group> computeSort(const std::string& defaultTestUrl, const DelayMap& delayMap,
                               const std::vector<Group>& groups, const SelectedMap& selectedMap,
                               ProxiesSortType sortType);

// The concrete proxy a proxy or group name ends at.
SelectedProxyState computeRealSelectedProxyState(const std::string& name, const std::vector<Group>& groups,
                                                 const SelectedMap& selectedMap);
// Follows the state's name through the groups it names. A chain that comes back to a group
// already passed stops there, at the name that closes the loop.
SelectedProxyState getRealSelectedProxyState(SelectedProxyState state, const std::vector<Group>& groups,
                                             const SelectedMap& selectedMap);

// The delay of the proxy the name ends at, under the innermost group's test URL, else the
// given one; 0 when nothing is recorded.
DelayState computeProxyDelayState(const DelayMap& delayMap, const std::vector<Group>& groups,
                                  const std::string& proxyName, const SelectedMap& selectedMap,
                                  const std::string& testUrl);

// The test URL, one NUL character, the proxy name.
std::string delayTestKey(const std::string& testUrl, const std::string& proxyName);

// The two orders of computeSort.
std::vector<Proxy> sortOfName(const std::vector<Proxy>& proxies);
std::vector<Proxy> sortOfDelay(const std::vector<Proxy>& proxies, const DelayMap& delayMap,
                               const std::vector<Group>& groups, const SelectedMap& selectedMap,
                               const std::string& testUrl);

}  // namespace zelk::app
