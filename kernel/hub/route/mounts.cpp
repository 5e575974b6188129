/*
 * Holds the table that pairs a path prefix with the function filling its router; it is built on
 * the first call, and later calls return the same vector.
 */
#include "kernel/hub/route/mounts.h"

namespace zelk::route {

const std::vector<Mount>& Mounts() {
  static const std::vector<Mount> mounts{
      {"/configs", configRouter},
      {"/proxies", proxyRouter},
      {"/group", groupRouter},
      {"/rules", ruleRouter},
      {"/connections", connectionRouter},
      {"/providers/proxies", proxyProviderRouter},
      {"/providers/rules", ruleProviderRouter},
      {"/cache", cacheRouter},
      {"/dns", dnsRouter},
      {"/storage", storageRouter},
      {"/restart", restartRouter},
      {"/upgrade", upgradeRouter},
  };
  return mounts;
}

}  // namespace zelk::route
