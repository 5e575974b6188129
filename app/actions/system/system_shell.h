// What the system action touches of the desktop and the process: the window, the tray, the
// core's event dispatcher, the desktop's proxy settings, the core service, the preferences and
// the process end. A hook is left empty when its part does not exist here (no window, no tray,
// no system proxy control); the shell is a start-up seed of the store, so tests give their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/common/error/error.h"
#include "app/providers/app_state.h"
#include "app/settings/config.h"
#include "app/store/store.h"

namespace zelk::app {

struct SystemShell {
  // The window (Window of the window controller).
  std::function<ui::Future<ui::Result<void>>()> hideWindow;
  std::function<ui::Future<ui::Result<void>>()> closeWindow;
  std::function<ui::Future<std::optional<WindowProps>>(WindowProps current)> captureNormalGeometry;
  // Sends the application to the background (the window hidden, the process kept).
  std::function<ui::Future<ui::Result<void>>()> back;
  // The tray, rebuilt from the store's state, and its shutdown.
  std::function<ui::Future<ui::Result<void>>(ui::store::Container&)> updateTray;
  std::function<ui::Future<ui::Result<void>>()> shutdownTray;
  // The core's event dispatcher: its subscription, listeners and stream end.
  std::function<void()> disposeCoreEvents;
  // The desktop's proxy settings switched off (and the DNS cache flushed when asked).
  std::function<ui::Future<bool>(bool flushDns)> stopSystemProxy;
  // The core service closed for good.
  std::function<ui::Future<ui::Result<void>>()> closeCore;
  std::function<ui::Future<bool>(Config)> saveConfig;
  std::function<ui::Result<std::string>()> localIpAddress;
  // Ends the process with status 0.
  std::function<void()> forceExit;
};

class SystemShellHolder : public Holding<std::shared_ptr<const SystemShell>> {};
// Seeded at start with the desktop's shell; an empty shell until then.
extern const ui::store::NotifierProvider<SystemShellHolder> systemShellProvider;

}  // namespace zelk::app
