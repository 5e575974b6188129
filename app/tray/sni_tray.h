// The tray's native side on Linux desktops: a StatusNotifierItem with its menu exported as
// com.canonical.dbusmenu over GDBus on the session bus, registered with the desktop's
// StatusNotifierWatcher. A left click reports "onIconActivated", the context-menu request
// "onMenuRequested" and a clicked menu item "onMenuItemSelected" with its id.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/tray/tray.h"

namespace zelk::app {

class SniTray : public TrayChannel {
 public:
  using NativeCall = std::function<void(const std::string& method, const nlohmann::ordered_json& args)>;

  // onNativeCall receives the item's callbacks on the main loop (normally Tray::handleNativeCall).
  explicit SniTray(NativeCall onNativeCall);
  ~SniTray() override;
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  ui::Task<ui::Result<nlohmann::ordered_json>> invoke(std::string method, nlohmann::ordered_json args) override;

  // The bus name the item owns while shown (empty while hidden).
  const std::string& busName() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelk::app
