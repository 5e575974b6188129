// Masks what a log line could tell about where the user goes: host names, web addresses,
// public IPv4 addresses and bracketed IPv6 addresses. Private and local IPv4 addresses stay.
// Every shown, stored or exported log line passes through filterSensitiveDomains.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelk::ui {

std::string filterSensitiveDomains(std::string_view text);

// A host or host:port with the host masked and the port kept: "198.***.***.*7:443".
std::string maskRemoteTarget(std::string_view target);

// Every http:// or https:// address (any letter case) replaced by "****" when the text holds
// "http"; otherwise the text unchanged.
std::string filterUrls(std::string_view text);

namespace mask {

bool IsIPv4(std::string_view text);
// 10/8, 127/8, 172.16/12 and 192.168/16 only.
bool IsPrivateOrLocalIP(std::string_view text);
// "203.0.113.25" -> "203.***.***.*5".
std::string MaskIP(std::string_view text);
// "2001:db8::1" -> "2001:****:****:****".
std::string MaskIPv6(std::string_view text);
// "x.y.z" -> "****.****.z"; one label -> "****".
std::string MaskDomainLabels(std::string_view text);
std::string MaskHostOrIp(std::string_view host);
// Host and port (absent when none): "[v6]:port", "host:port" with one colon, else all host.
std::pair<std::string, std::optional<std::string>> SplitHostPort(std::string_view text);

}  // namespace mask
}  // namespace zelk::ui
