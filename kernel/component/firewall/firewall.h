// The firewall and policy-routing rules of TProxy mode: traffic of this machine and traffic it
// forwards is diverted to the TProxy listener, and DNS optionally to the kernel's DNS server.
// Rules go into nftables (one table of our own, replaced atomically) unless DISABLE_NFTABLES
// is set or nft is missing; then into iptables chains of our own, every rule we add to a
// built-in chain tagged with a comment so that clean-up finds it without remembered values.
// A set-up first removes whatever an earlier process left behind, killed or not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::firewall {

// Fails only when no firewall tool is present or the interface name is empty or not a plain
// interface name; a command that fails later is logged and the sequence goes on.
Result<void> SetTProxyIPTables(const std::string& interfaceName, const std::vector<std::string>& bypass,
                               uint16_t tproxyPort, bool dnsRedirect, uint16_t dnsPort);

// Removes what SetTProxyIPTables installed; does nothing when nothing was installed.
void CleanupTProxyIPTables();

}  // namespace zelk::firewall
