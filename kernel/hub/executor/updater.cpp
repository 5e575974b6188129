// The updater step: the geo updater's switch and interval and the web UI auto-download.
#include "kernel/component/updater/updater.h"
#include "kernel/hub/executor/steps.h"

namespace zelk::executor {

GeoUpdaterSettings geoUpdaterSettings() { return {updater::GeoAutoUpdate(), updater::GeoUpdateInterval()}; }

boost::asio::awaitable<void> updateUpdater(const config::Config& cfg) {
  const config::General general = cfg.General ? *cfg.General : config::General{};
  updater::SetGeoAutoUpdate(general.GeoAutoUpdate);
  updater::SetGeoUpdateInterval(general.GeoUpdateInterval);
  const config::Controller controller = cfg.Controller ? *cfg.Controller : config::Controller{};
  auto ui = updater::NewUiUpdater(controller.ExternalUI, controller.ExternalUIURL, controller.ExternalUIName);
  updater::SetDefaultUiUpdater(ui);
  // On the applying task, inside the apply lock: a first download delays the end of the apply.
  co_await ui->AutoDownloadUI();
}

}  // namespace zelk::executor
