/*
 * Turns each connectivity report into up to three reactions, using what earlier reports left
 * behind: whether a VPN was present, whether the network was online, and when it went offline. The
 * decision about a restored network reads that memory before it is updated, so the order of the
 * last steps matters.
 */
#include "app/root/connectivity.h"

#include <algorithm>

#include "app/common/print/print.h"
#include "app/network/network.h"
#include "app/providers/app_state.h"

namespace zelk::app {
namespace {

const char* ConnectivityName(ConnectivityResult r) {
  switch (r) {
    case ConnectivityResult::none:
      return "none";
    case ConnectivityResult::wifi:
      return "wifi";
    case ConnectivityResult::ethernet:
      return "ethernet";
    case ConnectivityResult::vpn:
      return "vpn";
    case ConnectivityResult::other:
      return "other";
  }
  return "other";
}

std::string ListText(const std::vector<ConnectivityResult>& results) {
  std::string text = "[";
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::string("ConnectivityResult.") + ConnectivityName(results[i]);
  }
  return text + "]";
}

}  // namespace

std::chrono::steady_clock::time_point ConnectivityHandler::Now() const {
  return links_.now ? links_.now() : std::chrono::steady_clock::now();
}

void ConnectivityHandler::onConnectivityChanged(const std::vector<ConnectivityResult>& results) {
  ui::commonPrint().log("connectivityChanged " + ListText(results));
  if (links_.updateLocalIpDebounced) links_.updateLocalIpDebounced();

  const bool vpn = std::ranges::find(results, ConnectivityResult::vpn) != results.end();
  if (vpn == vpn_present_) container_.notifier(checkIpNumProvider).add();
  vpn_present_ = vpn;

  const bool online = connectivityResultsLookOnline(results);
  const auto now = Now();
  // Only the first offline report starts the clock. Offline at 0 s, offline again at 1 s and
  // online at 3 s gives 3 s offline, not 2.
  if (!online && !offline_since_) offline_since_ = now;
  std::optional<std::chrono::microseconds> offline;
  if (offline_since_) offline = std::chrono::duration_cast<std::chrono::microseconds>(now - *offline_since_);
  const bool restored = shouldTriggerNetworkRestore(container_.read(initProvider), online, offline, last_online_);
  if (restored && links_.onNetworkRestored) links_.onNetworkRestored();
  // Cleared only after the decision above has used it, so the next outage is measured from its own
  // start.
  if (online) offline_since_.reset();
  last_online_ = online;
}

}  // namespace zelk::app
