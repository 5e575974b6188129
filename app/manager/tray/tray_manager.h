// TrayManager: refreshes the tray whenever the tray state or the loaded locale changes (through
// the system action's updateTray) and answers the tray's events: an icon activation shows the
// window, a menu request opens the menu. Failures are logged, never shown. Lives as long as the
// root of the UI. Main loop only.
#pragma once

#include <memory>
#include <string>

#include "app/common/async/async.h"
#include "app/manager/tray/app_tray.h"
#include "app/store/store.h"

namespace zelk::app {

class TrayManager {
 public:
  TrayManager(ui::store::Container& container, std::shared_ptr<AppTray> tray, AppTrayLinks links);
  ~TrayManager();
  TrayManager(const TrayManager&) = delete;
  TrayManager& operator=(const TrayManager&) = delete;

  // Ends the event subscription and the state and locale subscriptions; idempotent.
  void dispose();

 private:
  void OnEvent(TrayEvent event);
  ui::Task<void> RefreshTray();

  ui::store::Container& container_;
  std::shared_ptr<AppTray> tray_;
  AppTrayLinks links_;
  ui::Subscription events_;
  ui::store::Subscription state_sub_;
  ui::store::Subscription locale_sub_;
  ui::TaskScope scope_;  // last: its tasks go first
};

// The application's tray: the StatusNotifierItem on the session bus behind the tray client,
// with the icons under assetsRoot (which holds "assets/images/...").
std::shared_ptr<AppTray> CreateAppTray(std::string assetsRoot, AppTrayLinks links);
// The folder "data" beside the running executable.
std::string DefaultTrayAssetsRoot();
std::unique_ptr<TrayManager> InstallTrayManager(ui::store::Container& container, std::shared_ptr<AppTray> tray,
                                                AppTrayLinks links);

}  // namespace zelk::app
