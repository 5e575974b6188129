/*
 * Passes each connectivity report on and publishes the Wi-Fi name from it. A report, or the
 * exclusion list becoming empty or filled, starts UpdateSsid, which either publishes none at once
 * or waits for the reader. Each run takes a new generation number, and PublishSsid lets only the
 * newest one write to the store, and none after disposal.
 */
#include "app/shell/connectivity_manager/connectivity_manager.h"

#include <algorithm>

#include "app/common/print/print.h"
#include "app/network/wifi_ssid/wifi_ssid_manager.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"

namespace zelk::app {

ConnectivityManager::ConnectivityManager(ui::store::Container& container,
                                         ui::Stream<std::vector<ConnectivityResult>> changes,
                                         OnConnectivityChanged onChanged, ReadSsid readSsid)
    : container_(container), on_changed_(std::move(onChanged)), read_ssid_(std::move(readSsid)) {
  subscription_ = changes.Listen([this](const std::vector<ConnectivityResult>& results) { HandleResults(results); });
  // Only a switch between an empty and a non-empty list changes whether the name is needed.
  excluded_sub_ = container_.listen(
      excludeSSIDsProvider, [this](const std::vector<std::string>* previous, const std::vector<std::string>& next) {
        // Going from one excluded name to two reads nothing again; a missing previous value counts
        // as a switch.
        if (!previous || previous->empty() != next.empty()) scope_.Spawn(UpdateSsid());
      });
}

ConnectivityManager::~ConnectivityManager() { dispose(); }

void ConnectivityManager::dispose() {
  // A read already under way still finishes, but PublishSsid turns its answer away from here on.
  mounted_ = false;
  subscription_.Cancel();
  excluded_sub_.reset();
}

void ConnectivityManager::HandleResults(const std::vector<ConnectivityResult>& results) {
  // Wi-Fi may be one of several results: Wi-Fi together with a VPN still counts.
  on_wifi_ = std::ranges::find(results, ConnectivityResult::wifi) != results.end();
  scope_.Spawn(UpdateSsid());
  if (on_changed_) on_changed_(results);
}

ui::Task<void> ConnectivityManager::UpdateSsid() {
  // Counted up even when no read follows, so that leaving Wi-Fi also outdates a read still waiting
  // for its answer.
  const int64_t generation = ++generation_;
  if (!on_wifi_ || container_.read(excludeSSIDsProvider).empty()) {
    PublishSsid(generation, std::nullopt);
    co_return;
  }
  if (!read_ssid_) read_ssid_ = [] { return WifiSsidManager::instance().getSsid(); };
  auto ssid = co_await read_ssid_();
  if (!ssid) {
    ui::commonPrint().log("Unable to read the Wi-Fi SSID: " + ui::compactError(ssid.error()), ui::PrintLevel::warning);
    PublishSsid(generation, std::nullopt);
    co_return;
  }
  const std::optional<std::string> name = *ssid;
  // The name is logged only if it was really published; an overtaken answer leaves no line.
  if (PublishSsid(generation, name) && name) ui::commonPrint().log("Wi-fi SSID: " + *name, ui::PrintLevel::info);
}

bool ConnectivityManager::PublishSsid(int64_t generation, std::optional<std::string> ssid) {
  if (generation != generation_ || !mounted_) return false;
  container_.notifier(currentSSIDProvider).setValue(std::move(ssid));
  return true;
}

}  // namespace zelk::app
