// Relays a proxied TCP connection: both directions are copied until both have ended. A
// direction that ends cleanly half-closes its destination (write side only, or a full close
// where that is impossible), so replies after a client's half-close still arrive; a direction
// that fails (its source reset, a deadline) closes its destination as failed (a TCP reset once
// the peer has acknowledged what was relayed, netio::CloseWithReset), so a cut stream never
// looks complete. Both connections are closed at the end, without waiting for that reset.
#pragma once

#include "kernel/common/netio/conn.h"

namespace zelk::net {

// Runs the left-to-right copy in the calling task and right-to-left in a task it starts on
// the same executor; returns when both have ended, with both connections closed.
netio::Task<void> Relay(netio::ConnPtr left, netio::ConnPtr right);

}  // namespace zelk::net
