// Relays a proxied TCP connection: both directions are copied until both have ended. A
// direction that ends cleanly half-closes its destination (write side only, or a full close
// where that is impossible), so replies after a client's half-close still arrive; a direction
// that fails (its source reset, a deadline) closes its destination as failed (a TCP reset once
// the peer has acknowledged what was relayed, netio::CloseWithReset), so a cut stream never
// looks complete. Both connections are closed at the end, without waiting for that reset.
#pragma once

#include "kernel/common/netio/conn.h"

namespace zelk::net {

// Whether the left end's first bytes are most likely there when the relay starts: a client
// that sent its request right after its proxy handshake was answered.
enum class LeftFirst { kWait, kReadAtOnce };
// Whether the right end can hold bytes when the relay starts: an outbound that has been sent
// nothing it could answer holds none, and is first waited for without a read tried.
enum class RightFirst { kWait, kNothingYet };

// Runs the left-to-right copy in the calling task and right-to-left in a task it starts on
// the same executor; returns when both have ended, with both connections closed.
netio::Task<void> Relay(netio::ConnPtr left, netio::ConnPtr right, LeftFirst left_first = LeftFirst::kWait,
                        RightFirst right_first = RightFirst::kWait);

}  // namespace zelk::net
