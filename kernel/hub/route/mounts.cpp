#include "kernel/hub/route/mounts.h"

namespace zelk::route {

const std::vector<Mount>& Mounts() {
  static const std::vector<Mount> mounts{
      {"/proxies", proxyRouter},
      {"/group", groupRouter},
      {"/rules", ruleRouter},
      {"/connections", connectionRouter},
      {"/providers/proxies", proxyProviderRouter},
      {"/providers/rules", ruleProviderRouter},
      {"/dns", dnsRouter},
  };
  return mounts;
}

}  // namespace zelk::route
