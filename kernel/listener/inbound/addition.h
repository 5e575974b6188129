// Additions: what a listener adds to the metadata of every connection it accepts (its name,
// the user, the forced rule set or proxy, addresses it learnt, a datagram's DSCP). Each one
// captures its argument when it is made, so one list is built per listener and applied to
// every connection from any task without a lock; later additions win.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kernel/api/metadata.h"
#include "kernel/common/netio/addr.h"

namespace zelk::listener::inbound {

using Addition = std::function<void(api::Metadata&)>;
using Additions = std::vector<Addition>;

// Applies the additions in list order.
void ApplyAdditions(api::Metadata& metadata, const Additions& additions);

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string name);
Addition WithSpecialProxy(std::string name);
// SrcIP/SrcPort (InIP/InPort) from the address; an address without a port (a Unix socket)
// changes nothing, an absent one clears them.
Addition WithSrcAddr(netio::Addr addr);
Addition WithInAddr(netio::Addr addr);
// What those two do, at once (no addition made for one connection).
// The IP and port that Metadata::SetRemoteAddr reads from the address; none when it cannot.
std::optional<api::AddrPort> ReadAddrPort(const netio::Addr& addr);
void SetSrcAddr(api::Metadata& m, const netio::Addr& addr);
void SetInAddr(api::Metadata& m, const netio::Addr& addr);
// The destination, through SetRemoteAddr; a failure is ignored.
Addition WithDstAddr(netio::Addr addr);
Addition WithDSCP(uint8_t dscp);
// Reserves a place in a list; changes nothing.
extern const Addition Placeholder;

// What a listener created without additions applies: "DEFAULT-" + kind and no rule set.
Additions DefaultAdditions(std::string_view kind);

}  // namespace zelk::listener::inbound
