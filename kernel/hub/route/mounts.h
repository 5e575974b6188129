// The sub-trees of the authenticated group, one constructor per route file, each filling the
// router it is given (mounted at its prefix by the route tree). A new route file adds its
// constructor here and one line to the table in mounts.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kernel/hub/web/http.h"

namespace zelk::route {

void proxyRouter(web::Router& r);          // /proxies
void groupRouter(web::Router& r);          // /group
void ruleRouter(web::Router& r);           // /rules
void connectionRouter(web::Router& r);     // /connections
void proxyProviderRouter(web::Router& r);  // /providers/proxies
void ruleProviderRouter(web::Router& r);   // /providers/rules
void dnsRouter(web::Router& r);            // /dns
void configRouter(web::Router& r);         // /configs
void cacheRouter(web::Router& r);          // /cache
void storageRouter(web::Router& r);        // /storage
void restartRouter(web::Router& r);        // /restart
void upgradeRouter(web::Router& r);        // /upgrade

struct Mount {
  std::string_view prefix;
  void (*build)(web::Router&);
};
// In mounting order.
const std::vector<Mount>& Mounts();

// The routes of the tree's top level.
web::Task<void> hello(web::ExchangePtr ex);
web::Task<void> version(web::ExchangePtr ex);
web::Task<void> traffic(web::ExchangePtr ex);
web::Task<void> memory(web::ExchangePtr ex);
web::Task<void> getLogs(web::ExchangePtr ex);
// GET /ui/*: files below the directory (a directory serves its index page or a listing).
web::Handler uiFiles(std::string dir);

// The DNS-over-HTTPS endpoint, mounted outside the authenticated group.
web::Task<void> dohHandler(web::ExchangePtr ex);

}  // namespace zelk::route
