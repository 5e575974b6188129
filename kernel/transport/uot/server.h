// The server end of UDP over TCP, for tests and local relays: after the proxy layer read the
// marker destination, relays the stream's frames to a UDP socket and the socket's datagrams
// back as frames, until either side fails or ends.
#pragma once

#include "kernel/common/netio/conn.h"

namespace zelk::uot {

// `udp` is an unconnected socket of the caller's; frames addressed by name fail the relay
// ("uot: server needs an IP destination"). Closes both when done.
netio::Task<Result<void>> Serve(netio::ConnPtr stream, int version, netio::PacketConnPtr udp);

}  // namespace zelk::uot
