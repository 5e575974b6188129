#include "core/hub/live_update_methods.h"

#include <optional>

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
  // The servers bind on their own strands while the rest of the update is applied.
  std::optional<route::ServersBound> bound;
  if (updateControlAddress(*cfg, update.externalController, update.secret)) {
    bound = route::ReCreateServer(routeConfig(*cfg), executor::Executor());
  }
  if (update.authentication) applyAuthentication(*cfg, *update.authentication);
  updateListeners(cfg.get());
  syncGeoUpdater(update.geoAutoUpdate, update.geoUpdateInterval, reconcileGeoUpdater);
  // A control server that could not start is the answer; the rest of the update stands.
  if (bound) {
    if (auto failed = co_await bound->Wait()) co_return failed->Message();
  }
  co_return std::string();
}

netio::Task<void> handleUpdateConfig(const MethodCall&, MethodResponse resp, LiveUpdate update) {
  co_await resp.success(co_await updateConfig(std::move(update)));
}

}  // namespace zelk::core
