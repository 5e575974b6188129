// The route trees of the configuration, cache, storage, restart and upgrade handlers: each
// handler's result is written with the interface's reply conventions, and work that must wait
// for the reply (the restart) runs only after it was flushed.
#include <nlohmann/json.hpp>

#include "kernel/common/runtime/runtime.h"
#include "kernel/component/profile/cachefile/cachefile.h"
#include "kernel/hub/route/cache_routes.h"
#include "kernel/hub/route/configs_routes.h"
#include "kernel/hub/route/mounts.h"
#include "kernel/hub/route/restart_routes.h"
#include "kernel/hub/route/storage_routes.h"

namespace zelk::route {
namespace {

web::Task<void> Render(web::ExchangePtr ex, RouteResult result) {
  web::ResponseWriter& w = *ex->w;
  if (auto* json = std::get_if<nlohmann::ordered_json>(&result.Body)) {
    web::RenderJSON(w, result.Status, *json);
  } else if (auto* stored = std::get_if<std::string>(&result.Body)) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(result.Status);
    w.Write(*stored);
  } else {
    w.WriteHeader(result.Status);
  }
  if (result.AfterFlush) {
    if (co_await w.Flush()) result.AfterFlush();
  }
}

const MaintenanceServices& Services() { return ProcessMaintenanceServices(); }

web::Task<void> getConfigsRoute(web::ExchangePtr ex) { co_await Render(ex, getConfigs(Services())); }
web::Task<void> updateConfigsRoute(web::ExchangePtr ex) {
  co_await Render(ex, co_await updateConfigs(Services(), ex->req.body, ex->req.Query("force")));
}
web::Task<void> patchConfigsRoute(web::ExchangePtr ex) { co_await Render(ex, patchConfigs(Services(), ex->req.body)); }
web::Task<void> updateGeoDatabasesRoute(web::ExchangePtr ex) {
  co_await Render(ex, co_await updateGeoDatabases(Services()));
}

}  // namespace

void configRouter(web::Router& r) {
  r.Get("/", getConfigsRoute);
  r.Put("/", updateConfigsRoute);
  r.Patch("/", patchConfigsRoute);
  r.Post("/geo", updateGeoDatabasesRoute);
}

void cacheRouter(web::Router& r) {
  r.Post("/fakeip/flush", [](web::ExchangePtr ex) -> web::Task<void> { co_await Render(ex, flushFakeIPPool()); });
  r.Post("/dns/flush", [](web::ExchangePtr ex) -> web::Task<void> { co_await Render(ex, flushDnsCache()); });
}

// The cache file's transactions may wait for its lock and for the disk: they run on the
// blocking pool, and the answer follows the finished write.
void storageRouter(web::Router& r) {
  r.Get("/{key}", [](web::ExchangePtr ex) -> web::Task<void> {
    const auto key = web::getEscapeParam(ex->req, "key");
    co_await Render(ex, co_await RunBlocking([&] { return getStorage(cachefile::Cache(), key); }));
  });
  r.Put("/{key}", [](web::ExchangePtr ex) -> web::Task<void> {
    const auto key = web::getEscapeParam(ex->req, "key");
    co_await Render(ex, co_await RunBlocking([&] { return setStorage(cachefile::Cache(), key, ex->req.body); }));
  });
  r.Delete("/{key}", [](web::ExchangePtr ex) -> web::Task<void> {
    const auto key = web::getEscapeParam(ex->req, "key");
    co_await Render(ex, co_await RunBlocking([&] { return deleteStorage(cachefile::Cache(), key); }));
  });
}

void restartRouter(web::Router& r) {
  r.Post("/", [](web::ExchangePtr ex) -> web::Task<void> { co_await Render(ex, restart(Services())); });
}

void upgradeRouter(web::Router& r) {
  r.Post("/", [](web::ExchangePtr ex) -> web::Task<void> {
    co_await Render(ex, co_await upgradeCore(Services(), ex->req.Query("channel"), ex->req.Query("force")));
  });
  r.Post("/ui", [](web::ExchangePtr ex) -> web::Task<void> { co_await Render(ex, co_await updateUI(Services())); });
  r.Post("/geo", updateGeoDatabasesRoute);
}

}  // namespace zelk::route
