/*
 * Lists the machine's network interfaces, picks the local address to show from them, and judges
 * connectivity changes. The address lookup goes through a replaceable function object, so another
 * listing can stand in for the system one. Interfaces are ranked by kind and by whether they have
 * IPv4, and the best one supplies the address.
 */
#include "app/network/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>

#include "app/common/utils/text.h"

namespace zelk::app {
namespace {

ui::Result<std::vector<NetworkInterface>> SystemInterfaces(bool includeLoopback) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return ui::Fail(ui::Error::FromErrno("getifaddrs", errno));
  std::vector<NetworkInterface> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    if (!includeLoopback && (a->ifa_flags & IFF_LOOPBACK)) continue;
    // getifaddrs yields one entry per address, so entries with the same name are merged into one
    // interface.
    auto it = std::find_if(out.begin(), out.end(), [&](const NetworkInterface& n) { return n.name == a->ifa_name; });
    if (it == out.end()) it = out.insert(out.end(), NetworkInterface{a->ifa_name, {}});
    // An interface without an address stays in the list with no addresses.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      it->addresses.push_back({text, true});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
      it->addresses.push_back({text, false});
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

std::function<ui::Result<std::vector<NetworkInterface>>(bool)> listNetworkInterfaces = SystemInterfaces;

bool connectivityResultsLookOnline(const std::vector<ConnectivityResult>& results) {
  return std::any_of(results.begin(), results.end(),
                     [](ConnectivityResult r) { return r != ConnectivityResult::none; });
}

bool shouldTriggerNetworkRestore(bool initialized, bool onlineNow, std::optional<std::chrono::microseconds> offlineFor,
                                 std::optional<bool> previousOnline) {
  // An unknown previous state does not equal false, so only a known offline spell of at least two
  // seconds counts; 1999999 microseconds is too short.
  return initialized && previousOnline == false && onlineNow && offlineFor && *offlineFor >= std::chrono::seconds(2);
}

bool NetworkInterface::isWifi() const {
  const std::string lower = ui::Lower(name);
  // The first two match anywhere in the name, such as "wlan0", while the last two must be the
  // whole name.
  return lower.find("wlan") != std::string::npos || lower.find("wi-fi") != std::string::npos || lower == "en0" ||
         lower == "eth0";
}

bool NetworkInterface::includesIPv4() const {
  return std::any_of(addresses.begin(), addresses.end(), [](const InterfaceAddress& a) { return a.ipv4; });
}

ui::Result<std::string> getLocalIpAddress() {
  auto listed = listNetworkInterfaces(false);
  if (!listed) return ui::Fail(listed.error());
  // Wi-Fi first, then interfaces with IPv4; among equals the listing's order.
  const NetworkInterface* best = nullptr;
  int bestRank = 4;
  for (const auto& i : *listed) {
    if (i.addresses.empty()) continue;
    // Ranks run from 0, Wi-Fi with IPv4, to 3, other without it. Wi-Fi with only IPv6 gets 1 and
    // so beats a non-Wi-Fi interface with IPv4 at 2.
    const int rank = (i.isWifi() ? 0 : 2) + (i.includesIPv4() ? 0 : 1);
    if (rank < bestRank) best = &i, bestRank = rank;
  }
  // Having no address is a success with empty text; only a failed listing is an error.
  if (best == nullptr) return std::string();
  for (const auto& a : best->addresses) {
    if (a.ipv4) return a.address;
  }
  return best->addresses.front().address;
}

}  // namespace zelk::app
