// Build order of the proxy groups: a group may list other groups in its `proxies`, so every group
// must be built after the groups it lists.
#pragma once

#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/config/raw_config.h"

namespace zelk::config {

// Reorders the group mappings in place so that every group comes after the groups named in its
// `proxies` (a topological sort; only `proxies` entries make edges, not `use` or the include-all
// switches). Fails with
//   "ProxyGroup %s: %s"                    a mapping whose options do not decode,
//   "ProxyGroup %s: duplicate group name"  a name defined twice,
//   "loop is detected in ProxyGroup, please check following ProxyGroups: [a b]"
// naming the groups on or behind a loop. On failure the list is left as it was.
Result<void> proxyGroupsDagSort(std::vector<Mapping>& groups);

}  // namespace zelk::config
