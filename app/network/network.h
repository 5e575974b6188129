// The machine's network as the UI sees it: connectivity kinds, the restore decision after an
// outage, the local address shown to the user, and the network interfaces.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/common/error/error.h"

namespace zelk::app {

enum class ConnectivityResult { none, wifi, ethernet, vpn, other };

// Online when some result is not none; an empty list is offline.
bool connectivityResultsLookOnline(const std::vector<ConnectivityResult>& results);

// True once the network is back after an outage of at least 2 s, the application is
// initialised and the previous change was known to be offline.
bool shouldTriggerNetworkRestore(bool initialized, bool onlineNow, std::optional<std::chrono::microseconds> offlineFor,
                                 std::optional<bool> previousOnline);

struct InterfaceAddress {
  std::string address;
  bool ipv4 = false;
};
struct NetworkInterface {
  std::string name;
  std::vector<InterfaceAddress> addresses;
  // "wlan" or "wi-fi" in the lower-cased name, or exactly en0 or eth0.
  bool isWifi() const;
  bool includesIPv4() const;
};

// The machine's interfaces (getifaddrs), loopback only when asked. Replaceable for tests.
extern std::function<ui::Result<std::vector<NetworkInterface>>(bool includeLoopback)> listNetworkInterfaces;

// The address to show: Wi-Fi interfaces first, then those with IPv4, IPv4 addresses first;
// empty when no interface has one.
ui::Result<std::string> getLocalIpAddress();

}  // namespace zelk::app
