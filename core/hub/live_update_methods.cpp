#include "core/hub/live_update_methods.h"

#include "core/common/core_state.h"
#include "kernel/hub/executor/executor.h"
#include "kernel/hub/route/server.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::core {

netio::Task<std::string> updateConfig(LiveUpdate update) {
  auto guard = co_await ScopedLock(coreStateLock());
  const std::shared_ptr<config::Config> cfg = appliedConfig();
  if (!cfg) co_return std::string("config is not applied");
  applyGeneralUpdate(*cfg, *tunnel::Default(), update);
  if (updateControlAddress(*cfg, update.externalController, update.secret)) {
    route::ReCreateServer(routeConfig(*cfg), executor::Executor());
  }
  if (update.authentication) applyAuthentication(*cfg, *update.authentication);
  updateListeners(cfg.get());
  syncGeoUpdater(update.geoAutoUpdate, update.geoUpdateInterval, reconcileGeoUpdater);
  co_return std::string();
}

netio::Task<void> handleUpdateConfig(const MethodCall&, MethodResponse resp, LiveUpdate update) {
  co_await resp.success(co_await updateConfig(std::move(update)));
}

}  // namespace zelk::core
