// The sub-trees of the authenticated group, one constructor per route file, each filling the
// router it is given (mounted at its prefix by the route tree). A new route file adds its
// constructor here and one line to the table in mounts.cpp.
#pragma once

#include <string_view>
#include <vector>

#include "kernel/hub/route/http.h"

namespace zelk::route {

void proxyRouter(Router& r);          // /proxies
void groupRouter(Router& r);          // /group
void ruleRouter(Router& r);           // /rules
void connectionRouter(Router& r);     // /connections
void proxyProviderRouter(Router& r);  // /providers/proxies
void ruleProviderRouter(Router& r);   // /providers/rules
void dnsRouter(Router& r);            // /dns
void configRouter(Router& r);         // /configs
void cacheRouter(Router& r);          // /cache
void storageRouter(Router& r);        // /storage
void restartRouter(Router& r);        // /restart
void upgradeRouter(Router& r);        // /upgrade

struct Mount {
  std::string_view prefix;
  void (*build)(Router&);
};
// In mounting order.
const std::vector<Mount>& Mounts();

// The DNS-over-HTTPS endpoint, mounted outside the authenticated group.
Task<void> dohHandler(ExchangePtr ex);

}  // namespace zelk::route
