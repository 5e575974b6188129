// Closes a connection with a reset instead of a FIN, for a relay whose other side failed: a
// clean end would tell the peer that everything arrived (a cut download would look complete).
// A reset drops whatever the socket still has to send, so the bytes already written are given
// time to reach the peer first.
#pragma once

#include "kernel/common/netio/conn.h"

namespace zelk::netio {

struct ResetDrain {
  // The send queue is polled this often while it drains.
  Duration poll = std::chrono::milliseconds(5);
  // A queue that has not shrunk for this long (a peer that stopped reading) is dropped.
  Duration stall = std::chrono::seconds(3);
  // Nor is a peer that keeps reading slowly held longer than this.
  Duration limit = std::chrono::seconds(60);
};

// Waits, without blocking the thread, until the innermost socket of c has sent everything and
// seen it acknowledged (or the drain stalls or runs out of time), then sets SO_LINGER 0 on it
// and closes c. A connection without a socket of its own is just closed.
Task<void> CloseWithReset(ConnPtr c, ResetDrain drain = {});

}  // namespace zelk::netio
