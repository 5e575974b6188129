// The DNS server addresses that the system upstream must never ask: the kernel's own
// hijacked DNS addresses while a TUN device serves them. Texts are compared exactly.
#pragma once

#include <string>
#include <vector>

namespace zelk::resolver {

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs);
// True when any of the texts is in the set.
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs);

}  // namespace zelk::resolver
