// Proxy names unique within one subscription, and the made-up host names and browser agents
// that WebSocket transports present when nothing else is configured.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelk::convert {

// Base name -> last duplicate number handed out; one per conversion.
using NameRegister = std::unordered_map<std::string, int>;

// The base name the first time, then "name-01", "name-02", ... Only base names are counted.
std::string uniqueName(NameRegister& names, const std::string& name);

inline constexpr std::size_t kCDNSuffixCount = 20;
inline constexpr std::size_t kUserAgentCount = 250;
extern const std::array<std::string_view, kCDNSuffixCount> kCDNSuffixes;
extern const std::array<std::string_view, kUserAgentCount> kUserAgents;

// One of the built-in browser agents, drawn at random.
std::string_view RandomUserAgent();

// "abc---de-fghijklm" under a random CDN suffix, from the letters of a random UUID.
std::string RandHost();

using Header = std::map<std::string, std::vector<std::string>>;
// Sets a random browser User-Agent unless the header already has a non-empty one.
void SetUserAgent(Header& header);

}  // namespace zelk::convert
