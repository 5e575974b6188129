// Several UDP sockets as one packet connection (a server answering on a range of ports):
// reads come from any of them, and a reply to a peer leaves through the socket that peer's
// last datagram came in on (the first socket for a peer never heard). Reader tasks run on
// the strand of the task that made it, until Close.
#pragma once

#include <vector>

#include "kernel/common/netio/conn.h"

namespace zelk::hysteria2 {

netio::Task<Result<netio::PacketConnPtr>> NewMultiPacketConn(std::vector<netio::PacketConnPtr> sockets);

}  // namespace zelk::hysteria2
