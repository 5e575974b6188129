// AppTray: the application's tray. Its icon follows the running state (system proxy, TUN), its
// menu the tray state: show the window, the TUN and system-proxy switches while running, start
// at login, copying the proxy environment for a shell, and the exit. Shut down at exit, it
// shows nothing any more. Main loop only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/actions/system/system_shell.h"
#include "app/helpers/helpers.h"
#include "app/models/common.h"
#include "app/models/derived/derived_state.h"
#include "app/store/store.h"
#include "app/tray/tray.h"

namespace zelk::app {

struct AppTrayLinks {
  // Shows the window (the window controller); unset when there is none.
  std::function<ui::Future<ui::Result<void>>()> showWindow;
  // Puts a text on the desktop's clipboard.
  std::function<void(const std::string&)> copyText;
};

class AppTray {
 public:
  static constexpr const char* kToolTip = "Zelk云";
  static constexpr int kIconSize = 18;

  AppTray(std::shared_ptr<Tray> tray, AppTrayLinks links) : tray_(std::move(tray)), links_(std::move(links)) {}

  // Shows the tray for the state; the menu's actions reach the container's actions. Nothing
  // once shut down.
  ui::Future<ui::Result<void>> update(ui::store::Container& container, std::optional<Traffic> traffic,
                                      const TrayState& state);
  // Has no effect on this platform: the title stays empty.
  void updateTitle(bool showTrayTitle, const std::optional<Traffic>& traffic) const;
  ui::Future<ui::Result<void>> shutdown();
  bool isShutDown() const { return shut_down_; }

  TrayDescription describe(ui::store::Container& container, const TrayState& state) const;
  Tray& tray() { return *tray_; }

 private:
  void CopyEnv(int64_t port, const std::string& shell) const;

  std::shared_ptr<Tray> tray_;
  AppTrayLinks links_;
  bool shut_down_ = false;
};

// red: system proxy and TUN, blue: system proxy, green: TUN; default otherwise and while stopped.
ui::TrayIconColor TrayIconColorOf(const TrayState& state);
// What the copy menu puts on the clipboard for "bash", "fish", "nushell", "cmd" or
// "powershell"; none for any other shell.
std::optional<std::string> ProxyEnvText(int64_t port, std::string_view shell);

// The system action's tray hooks over the tray: the refresh from the container's tray state and
// last traffic sample, and the shutdown.
void AttachAppTray(SystemShell& shell, std::shared_ptr<AppTray> tray);

}  // namespace zelk::app
