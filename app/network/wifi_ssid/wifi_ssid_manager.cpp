#include "app/network/wifi_ssid/wifi_ssid_manager.h"

namespace zelk::app {

WifiSsidManager& WifiSsidManager::instance() {
  static WifiSsidManager* manager = new WifiSsidManager();  // lives for the run
  return *manager;
}

}  // namespace zelk::app
