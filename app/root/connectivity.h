// The root's reaction to connectivity reports: the local address looked up again, the public
// one checked again while the presence of a VPN stays the same, and the network counted as
// restored once it comes back after at least 2 seconds offline (never on the first report).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "app/network/network.h"
#include "app/store/store.h"

namespace zelk::app {

struct ConnectivityLinks {
  std::function<void()> updateLocalIpDebounced;
  std::function<void()> onNetworkRestored;  // the panel's; empty without a panel
  std::function<std::chrono::steady_clock::time_point()> now;
};

class ConnectivityHandler {
 public:
  ConnectivityHandler(ui::store::Container& container, ConnectivityLinks links)
      : container_(container), links_(std::move(links)) {}

  void onConnectivityChanged(const std::vector<ConnectivityResult>& results);

 private:
  std::chrono::steady_clock::time_point Now() const;

  ui::store::Container& container_;
  ConnectivityLinks links_;
  bool vpn_present_ = false;
  std::optional<bool> last_online_;
  std::optional<std::chrono::steady_clock::time_point> offline_since_;
};

}  // namespace zelk::app
