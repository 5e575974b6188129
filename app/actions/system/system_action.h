// SystemAction: the store's actions that touch the desktop rather than the kernel: the tray's
// refresh, the tray menu's three toggles, the window's close button, the preferences save, the
// shown local address, and the one ordered exit of the application (each step under its own
// limit, with the coordinator's watchdog), so that the desktop's proxy settings are restored
// and the core is told to close before the process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "app/actions/system/exit_coordinator.h"
#include "app/actions/system/system_shell.h"

namespace zelk::app {

class SystemAction : public ui::store::Notifier<ui::Unit> {
 public:
  static constexpr ui::Duration kTrayShutdownLimit = std::chrono::milliseconds(400);
  static constexpr ui::Duration kPendingSaveLimit = std::chrono::milliseconds(500);
  static constexpr ui::Duration kSystemProxyLimit = std::chrono::milliseconds(800);
  static constexpr ui::Duration kCloseWindowLimit = std::chrono::milliseconds(300);
  static constexpr ui::Duration kCloseCoreLimit = std::chrono::milliseconds(700);
  static constexpr ui::Duration kLocalIpDelay = std::chrono::milliseconds(300);
  static constexpr int kExternalControllerSecretLength = 32;

  ~SystemAction() override;
  ui::Unit Build(ui::store::Ref&) override { return {}; }

  ui::Task<ui::Result<void>> updateTray();
  // Starts the ordered exit once; later calls get the same result.
  ui::Future<ui::Result<void>> handleExit();
  bool isExiting() const { return coordinator_ && coordinator_->started(); }
  // The window's close button: to the background when minimizeOnExit is on, else the exit.
  ui::Task<ui::Result<void>> handleClose();
  ui::Task<ui::Result<void>> savePreferences();
  ui::Task<void> savePreferencesSafely();

  void updateTun();
  // Opens or closes the control server; opening it the first time draws its secret.
  void updateExternalController();
  void updateSystemProxy();
  void updateAutoLaunch();

  ui::Task<void> updateLocalIp();
  // updateLocalIp through the shared debouncer (the latest call within 600 ms wins).
  void updateLocalIpDebounced();

  // The steps of the exit.
  ui::Task<ui::Result<void>> cleanupExitResources();
  ui::Task<ui::Result<void>> closeWindow();
  ui::Task<ui::Result<void>> closeCore();
  ui::Task<ui::Result<void>> exitApplication();

 private:
  const SystemShell& shell();

  std::unique_ptr<SystemExitCoordinator> coordinator_;
  int64_t local_ip_generation_ = 0;
  // A save's caller may resume it after the action ended (the store went while the window's
  // geometry was read or the preferences written): it holds this weakly.
  std::shared_ptr<SystemAction*> self_ = std::make_shared<SystemAction*>(this);
  ui::TaskScope scope_;  // last: its tasks go first
};

extern const ui::store::NotifierProvider<SystemAction> systemActionProvider;

}  // namespace zelk::app
