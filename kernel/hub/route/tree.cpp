#include <malloc.h>

#include "kernel/hub/route/middleware.h"
#include "kernel/hub/route/mounts.h"
#include "kernel/log/log.h"

namespace zelk::route {

namespace {

// The debug area: PUT /debug/gc gives freed memory back to the operating system.
void debugRouter(Router& r) {
  r.Put("/gc", [](ExchangePtr ex) -> Task<void> {
    malloc_trim(0);
    ex->w->WriteHeader(200);
    co_return;
  });
}

void uiRouter(Router& r, const std::string& dir) {
  r.Get("/ui", [](ExchangePtr ex) -> Task<void> {
    ex->w->Header().Set("Location", "/ui/");
    ex->w->Header().Set("Content-Type", "text/html; charset=utf-8");
    ex->w->WriteHeader(307);
    ex->w->Write("<a href=\"/ui/\">Temporary Redirect</a>.\n\n");
    co_return;
  });
  r.Get("/ui/*", uiFiles(dir));
}

}  // namespace

Router router(bool isDebug, std::string secret, std::string dohServer, Cors cors, bool overTcp) {
  Router r;
  // A browser cannot open a Unix socket, so only the TCP servers need the loopback guard.
  if (secret.empty() && overTcp) r.UseRoot(loopbackOnly(cors));
  r.UseRoot(corsMiddleware(std::move(cors), secret.empty()));
  auto guarded = [&secret](Router& g) {
    if (!secret.empty()) g.Use(authentication(secret));
  };
  if (isDebug) {
    r.Group([&](Router& g) {
      guarded(g);
      g.Route("/debug", debugRouter);
    });
  }
  r.Group([&](Router& g) {
    guarded(g);
    g.Get("/", hello);
    g.Get("/logs", getLogs);
    g.Get("/traffic", traffic);
    g.Get("/memory", memory);
    g.Get("/version", version);
    for (const auto& m : Mounts()) g.Route(m.prefix, m.build);
  });
  if (auto dir = UIPath(); !dir.empty()) {
    r.Group([&](Router& g) { uiRouter(g, dir); });
  }
  if (!dohServer.empty() && dohServer.front() == '/') {
    // A path that another route already takes cannot carry the DoH endpoint as well.
    if (r.HasPath(dohServer)) {
      log::Errorln("External controller: DoH path {} is taken by another route; DoH is off", dohServer);
    } else {
      r.Mount(dohServer, dohHandler);
    }
  }
  return r;
}

}  // namespace zelk::route
