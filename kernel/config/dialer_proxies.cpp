/*
 * Checks an outbound table in two passes: the first collects the chain links and rejects missing
 * targets, the second walks from each link's start looking for a loop.
 */
#include "kernel/config/dialer_proxies.h"

namespace zelk::config {

bool validateDialerProxiesHasCycle(const std::string& name, const DialerChainTable& chains,
                                   std::set<std::string>& visited, std::set<std::string>& path) {
  // Walked in a loop rather than by recursion: a chain may be as long as the outbound table.
  const std::string* current = &name;
  while (true) {
    // This test must precede the visited one: both sets hold the walked names, so the reverse
    // order would report a loop as clean.
    if (path.contains(*current)) return true;
    if (visited.contains(*current)) return false;
    visited.insert(*current);
    path.insert(*current);
    auto next = chains.find(*current);
    if (next == chains.end()) return false;
    current = &next->second;
  }
}

Result<void> validateDialerProxies(const ProxyTable& proxies) {
  DialerChainTable chains;
  for (const auto& [name, proxy] : proxies) {
    std::string target = proxy->ProxyInfo().DialerProxy;
    if (target.empty()) continue;
    if (!proxies.contains(target)) {
      return Failf("proxy [{}] dialer-proxy [{}] not found", name, target);
    }
    chains.emplace(name, std::move(target));
  }
  for (const auto& [name, target] : chains) {
    // Fresh for each start; with a shared path, X and Y both dialing through Z would look like a
    // cycle.
    std::set<std::string> visited;
    std::set<std::string> path;
    if (validateDialerProxiesHasCycle(name, chains, visited, path)) {
      return Failf("proxy [{}] has circular dialer-proxy dependency", name);
    }
  }
  return {};
}

}  // namespace zelk::config
