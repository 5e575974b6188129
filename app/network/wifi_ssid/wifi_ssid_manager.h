// WifiSsidManager: the application's one reader of the current Wi-Fi network name. On this
// desktop NetworkManager knows it without any permission: the SSID bytes of the access point
// of the active Wi-Fi connection, read over the system bus.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

#include "app/common/async/task.h"
#include "app/common/error/error.h"
#include "app/network/network_manager.h"

namespace zelk::app {

class WifiSsidManager {
 public:
  // The process-wide reader on the system bus, made at its first use.
  static WifiSsidManager& instance();

  // bus: where NetworkManager is (tests give a private bus); none: the system bus.
  explicit WifiSsidManager(GDBusConnection* bus = nullptr) : network_(std::make_unique<NetworkManagerMonitor>(bus)) {}

  // The SSID; none when no Wi-Fi connection is active. Fails when NetworkManager cannot be
  // asked or answers something unreadable.
  ui::Task<ui::Result<std::optional<std::string>>> getSsid() { return network_->getSsid(); }

 private:
  std::unique_ptr<NetworkManagerMonitor> network_;  // asked only, never started
};

}  // namespace zelk::app
