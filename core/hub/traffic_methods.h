// The traffic graph, memory figure and country flag of the UI.
#pragma once

#include <string>

#include "core/method/method_call.h"
#include "kernel/component/statistic/manager.h"

namespace zelk::core {

// {"up", "down"}: the last second's rates, of proxied traffic only or of all traffic.
Json handleGetTraffic(const statistic::Manager& manager, bool onlyProxy);
// {"up", "down"}: the totals, with the same choice.
Json handleGetTotalTraffic(const statistic::Manager& manager, bool onlyProxy);

// The first country code the country database gives for the address; empty for a text that
// is not an IPv4 or IPv6 address or an address without an entry.
std::string handleGetCountryCode(const std::string& address);

}  // namespace zelk::core
