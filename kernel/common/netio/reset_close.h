// Ends a failed connection with a reset instead of a FIN, so that its peer cannot take a cut
// stream (a download cut upstream) for a whole one. A reset drops whatever the socket has not
// had acknowledged yet, so a reset socket is first held, apart from the connection it came
// from, until its peer has acknowledged everything written to it; the connection itself ends
// at once (it leaves the connection table, its task returns).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/netio/conn.h"

namespace zelk::netio {

struct ResetBounds {
  // The send queue is polled first after this, then ever less often, up to `poll_max`.
  Duration poll_first = std::chrono::milliseconds(1);
  Duration poll_max = std::chrono::milliseconds(50);
  // A queue that has not shrunk for this long (a peer that stopped reading) is dropped.
  Duration stall = std::chrono::seconds(3);
  // Nor is a peer that keeps reading slowly waited for longer than this.
  Duration limit = std::chrono::seconds(60);
};

// Takes over `fd`, a connected TCP socket that no reactor watches any longer, and resets it
// (SO_LINGER 0, close) once its send queue is empty, at once when it is already; a queue the
// socket cannot report is held for the stall bound. The queue is polled by a timer of its own
// on `ex`, owned by no connection.
void ResetOnceAcknowledged(int fd, const boost::asio::any_io_executor& ex, ResetBounds bounds = {});

// For a connected TCP socket still in its reactor: when its peer has acknowledged everything
// written to it, arms the reset (SO_LINGER 0) and returns true, and the caller's close of the
// socket sends it; false, untouched, otherwise (hand it to ResetOnceAcknowledged then). Lets
// the common case close through the reactor rather than leave it first, a call fewer.
bool ArmResetIfAcknowledged(int fd);

// Closes c as a failed stream: the innermost connection's CloseWithReset, then c's Close.
void CloseWithReset(const ConnPtr& c);

}  // namespace zelk::netio
