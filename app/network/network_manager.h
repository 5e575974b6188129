// The desktop's connectivity and Wi-Fi name from NetworkManager over D-Bus: the kinds of the
// active connections (a new list only when it differs from the last one) and the SSID of the
// active Wi-Fi access point.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/stream.h"
#include "app/common/async/task.h"
#include "app/network/network.h"

namespace zelk::app {

class NetworkManagerMonitor {
 public:
  // bus: the connection NetworkManager is on (the system bus normally); none: the system bus.
  explicit NetworkManagerMonitor(GDBusConnection* bus = nullptr);
  ~NetworkManagerMonitor();
  NetworkManagerMonitor(const NetworkManagerMonitor&) = delete;
  NetworkManagerMonitor& operator=(const NetworkManagerMonitor&) = delete;

  // Starts following NetworkManager; the first list comes once it is read.
  void Start();
  ui::Stream<std::vector<ConnectivityResult>> changes() const { return changes_.stream(); }
  // The kinds of the active connections now; [none] without any.
  ui::Task<ui::Result<std::vector<ConnectivityResult>>> check();
  // The SSID of the active Wi-Fi connection's access point; none when not on Wi-Fi.
  ui::Task<ui::Result<std::optional<std::string>>> getSsid();

 private:
  ui::Task<void> Refresh();

  GDBusConnection* bus_ = nullptr;
  guint signal_ = 0;
  std::optional<std::vector<ConnectivityResult>> last_;
  ui::StreamController<std::vector<ConnectivityResult>> changes_{true};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ui::TaskScope scope_;  // last: its tasks go first
};

// "802-11-wireless" -> wifi, "802-3-ethernet" -> ethernet, "vpn" and "wireguard" -> vpn.
ConnectivityResult ConnectivityOfType(const std::string& type);

}  // namespace zelk::app
