// One DHCPv4 discovery on a network interface, for the DNS servers the network hands out:
// a DISCOVER broadcast once (no retransmission), the first OFFER of the transaction read.
#pragma once

#include <string>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"

namespace zelk::dhcp {

// "DHCP not responding": no offer before the context ended.
Error ErrNotResponding();
// "DNS option not found": the offer named no DNS server, or the socket failed meanwhile.
Error ErrNoDNSOption();

// The DNS servers of the first offer for our transaction.
netio::Task<Result<std::vector<netio::IPAddr>>> ResolveDNSFromDHCP(Context ctx, std::string ifaceName);

// The client's socket: port 68 of the broadcast address, bound to the interface, address reuse
// on, broadcasts allowed.
netio::Task<Result<netio::PacketConnPtr>> ListenDHCPClient(Context ctx, std::string ifaceName);

}  // namespace zelk::dhcp
