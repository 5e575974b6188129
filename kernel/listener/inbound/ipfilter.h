// The process-wide access lists of the local proxy ports: which peers may use them at all
// (LAN allowed minus LAN disallowed) and which may skip authentication. Each list is
// replaced as a whole, immutable value, so a reader sees the old or the new list, never a mix.
#pragma once

#include <memory>
#include <vector>

#include "kernel/common/netio/addr.h"
#include "kernel/component/iface/iface.h"

namespace zelk::listener::inbound {

using Prefix = iface::Prefix;
using PrefixList = std::vector<Prefix>;

void SetSkipAuthPrefixes(PrefixList prefixes);
void SetAllowedIPs(PrefixList prefixes);
void SetDisAllowedIPs(PrefixList prefixes);
PrefixList SkipAuthPrefixes();
PrefixList AllowedIPs();
PrefixList DisAllowedIPs();

// True when the peer may skip authentication.
bool SkipAuthRemoteAddr(const netio::Addr& peer);
// True when the peer is PERMITTED (the name reads the other way): in the allowed list and not
// in the disallowed one. A peer without a readable IP is refused.
bool IsRemoteAddrDisAllowed(const netio::Addr& peer);

// The list's first prefix of the IP's family that contains it; false for an empty list or
// no IP. IPv4-mapped addresses are tested as IPv4; zones are ignored.
bool prefixesContains(const PrefixList& prefixes, const std::optional<netio::IPAddr>& ip);

}  // namespace zelk::listener::inbound
