/*
 * Connects the maintenance routes to the executor and the updaters by filling a set of functions.
 * The process-wide set is built on first use by running both binders over an empty set, and
 * callers share that one object, so a function assigned to it later is seen by the handlers too.
 */
#include "kernel/hub/route/maintenance_services.h"

#include "kernel/component/updater/updater.h"
#include "kernel/hub/executor/executor.h"

namespace zelk::route {
namespace {

// The apply that runs meanwhile may replace the process's UI updater: keep this one alive.
web::Task<Result<void>> DownloadCurrentUI() {
  std::shared_ptr<updater::UIUpdater> ui = updater::DefaultUiUpdater();
  co_return co_await ui->DownloadUI();
}

MaintenanceServices Initial() {
  MaintenanceServices services;
  BindExecutor(services);
  BindUpdaters(services);
  return services;
}

}  // namespace

void BindExecutor(MaintenanceServices& services) {
  services.GetGeneral = [] { return executor::GetGeneral(); };
  services.ParseWithPath = [](std::string path) -> Result<ConfigPtr> {
    // The result is moved into one shared, const object, so whoever holds the configuration later
    // reads the same instance.
    auto parsed = executor::ParseWithPath(path);
    if (!parsed) return Fail(parsed.error());
    return std::make_shared<const config::Config>(std::move(*parsed));
  };
  services.ApplyConfig = [](ConfigPtr config, bool force) { return executor::ApplyConfig(std::move(config), force); };
  services.Shutdown = [] { executor::Shutdown(); };
}

void BindUpdaters(MaintenanceServices& services) {
  services.UpdateGeoDatabases = [] { return updater::UpdateGeoDatabases(); };
  services.UpdateCore = [](std::string executable, std::string channel, bool force) {
    return updater::DefaultCoreUpdater().Update(std::move(executable), std::move(channel), force);
  };
  services.DownloadUI = [] { return DownloadCurrentUI(); };
}

// The first call builds the set exactly once, even with several threads; later assignments take no
// lock, so they belong before the servers start.
MaintenanceServices& ProcessMaintenanceServices() {
  static MaintenanceServices services = Initial();
  return services;
}

}  // namespace zelk::route
