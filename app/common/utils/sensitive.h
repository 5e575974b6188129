// Masks what a log line could tell about where the user goes: web addresses, domain names,
// public IPv4 addresses and bracketed IPv6 addresses. Private and local addresses stay.
#pragma once

#include <string>
#include <string_view>

namespace zelk::ui {

std::string filterSensitiveDomains(std::string_view text);

}  // namespace zelk::ui
