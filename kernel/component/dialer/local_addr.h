// The local address of a named interface for a destination, from the interface cache (for
// transports that must bind their own source address).
#pragma once

#include <optional>
#include <string>

#include "kernel/common/netio/conn.h"

namespace zelk::dialer {

// network "tcp4"/"udp4" picks IPv4, "tcp6"/"udp6" IPv6, anything else by the destination
// (IPv4 when there is none); "interface not found" or "addr not found" on failure, also for a
// network that is neither TCP nor UDP.
netio::Task<Result<netio::Addr>> LookupLocalAddrFromIfaceName(std::string ifaceName, std::string network,
                                                              std::optional<netio::IPAddr> destination, uint16_t port);

}  // namespace zelk::dialer
