// Serves one request that the mieru server accepted: the SOCKS5 success reply, then a CONNECT
// goes to the tunnel as one TCP connection (inbound type Mieru, with the mieru user as the
// inbound user) and a UDP ASSOCIATE turns the session into datagrams, each handed to the tunnel
// with the destination its SOCKS5 UDP header names.
#pragma once

#include "kernel/api/tunnel.h"
#include "kernel/listener/inbound/addition.h"
#include "kernel/transport/mieru/handshake_conn.h"

namespace zelk::listener::mieru {

// Returns when the tunnel is done with a CONNECT, or when a UDP ASSOCIATE's datagrams end (a
// datagram whose SOCKS5 header does not decode ends them).
netio::Task<void> Handle(zelk::mieru::SessionPtr conn, api::TunnelPtr tunnel, zelk::mieru::Request request,
                         zelk::listener::inbound::Additions additions);

}  // namespace zelk::listener::mieru
