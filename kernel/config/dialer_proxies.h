// Checks of the `dialer-proxy` chains of a built outbound table: every outbound that dials
// through another must name one that exists, and no chain may come back on itself.
#pragma once

#include <map>
#include <set>
#include <string>

#include "kernel/api/adapters.h"
#include "kernel/common/errors/error.h"

namespace zelk::config {

using ProxyTable = std::map<std::string, api::ProxyPtr>;
// Outbound name to the name of the outbound it dials through.
using DialerChainTable = std::map<std::string, std::string>;

// "proxy [%s] dialer-proxy [%s] not found" for a missing target, "proxy [%s] has circular
// dialer-proxy dependency" for a chain that reaches a name twice.
Result<void> validateDialerProxies(const ProxyTable& proxies);

// Whether following the chain from `name` reaches a name on `path` again; `visited` and `path`
// collect the names walked.
bool validateDialerProxiesHasCycle(const std::string& name, const DialerChainTable& chains,
                                   std::set<std::string>& visited, std::set<std::string>& path);

}  // namespace zelk::config
