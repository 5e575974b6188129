#include <malloc.h>

#include "kernel/common/log/log.h"
#include "kernel/hub/route/mounts.h"
#include "kernel/hub/route/server.h"
#include "kernel/hub/web/middleware.h"

namespace zelk::route {

namespace {

// The debug area: PUT /debug/gc gives freed memory back to the operating system.
void debugRouter(web::Router& r) {
  r.Put("/gc", [](web::ExchangePtr ex) -> web::Task<void> {
    malloc_trim(0);
    ex->w->WriteHeader(200);
    co_return;
  });
}

void uiRouter(web::Router& r, const std::string& dir) {
  r.Get("/ui", [](web::ExchangePtr ex) -> web::Task<void> {
    ex->w->Header().Set("Location", "/ui/");
    ex->w->Header().Set("Content-Type", "text/html; charset=utf-8");
    ex->w->WriteHeader(307);
    ex->w->Write("<a href=\"/ui/\">Temporary Redirect</a>.\n\n");
    co_return;
  });
  r.Get("/ui/*", uiFiles(dir));
}

}  // namespace

web::Router router(bool isDebug, std::string secret, std::string dohServer, web::Cors cors, bool overTcp) {
  web::Router r;
  // A browser cannot open a Unix socket, so only the TCP servers need the loopback guard.
  if (secret.empty() && overTcp) r.UseRoot(web::loopbackOnly(cors));
  r.UseRoot(web::corsMiddleware(std::move(cors), secret.empty()));
  auto guarded = [&secret](web::Router& g) {
    if (!secret.empty()) g.Use(web::authentication(secret));
  };
  if (isDebug) {
    r.Group([&](web::Router& g) {
      guarded(g);
      g.Route("/debug", debugRouter);
    });
  }
  r.Group([&](web::Router& g) {
    guarded(g);
    g.Get("/", hello);
    g.Get("/logs", getLogs);
    g.Get("/traffic", traffic);
    g.Get("/memory", memory);
    g.Get("/version", version);
    for (const auto& m : Mounts()) g.Route(m.prefix, m.build);
  });
  if (auto dir = UIPath(); !dir.empty()) {
    r.Group([&](web::Router& g) { uiRouter(g, dir); });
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
