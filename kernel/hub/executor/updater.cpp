// The updater step: the geo updater's switch and interval and the web UI auto-download.
#include "kernel/hub/executor/steps.h"

#include <atomic>

namespace zelk::executor {
namespace {

// UPDATER-API: these two stand in for the geo updater's own settings until its package is in
// the tree; then updateUpdater sets them there (SetGeoAutoUpdate, SetGeoUpdateInterval) and
// geoUpdaterSettings reads them back from it.
std::atomic<bool> g_geo_auto_update{false};
std::atomic<int64_t> g_geo_update_interval{0};

}  // namespace

GeoUpdaterSettings geoUpdaterSettings() {
  return {g_geo_auto_update.load(), g_geo_update_interval.load()};
}

boost::asio::awaitable<void> updateUpdater(const config::Config& cfg) {
  const config::General general = cfg.General ? *cfg.General : config::General{};
  g_geo_auto_update.store(general.GeoAutoUpdate);
  g_geo_update_interval.store(general.GeoUpdateInterval);
  // UPDATER-API: replace the process-wide UI updater with NewUiUpdater(ExternalUI,
  // ExternalUIURL, ExternalUIName) and co_await its AutoDownloadUI here, on the applying task.
  co_return;
}

}  // namespace zelk::executor
