#include "kernel/hub/route/maintenance_services.h"

#include "kernel/component/updater/updater.h"

namespace zelk::route {
namespace {

// The apply that runs meanwhile may replace the process's UI updater: keep this one alive.
Task<Result<void>> DownloadCurrentUI() {
  std::shared_ptr<updater::UIUpdater> ui = updater::DefaultUiUpdater();
  co_return co_await ui->DownloadUI();
}

MaintenanceServices Initial() {
  MaintenanceServices services;
  BindUpdaters(services);
  return services;
}

}  // namespace

void BindUpdaters(MaintenanceServices& services) {
  services.UpdateGeoDatabases = [] { return updater::UpdateGeoDatabases(); };
  services.UpdateCore = [](std::string executable, std::string channel, bool force) {
    return updater::DefaultCoreUpdater().Update(std::move(executable), std::move(channel), force);
  };
  services.DownloadUI = [] { return DownloadCurrentUI(); };
}

MaintenanceServices& ProcessMaintenanceServices() {
  static MaintenanceServices services = Initial();
  return services;
}

}  // namespace zelk::route
