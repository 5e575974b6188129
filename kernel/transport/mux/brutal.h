// Brutal congestion control: a fixed send rate instead of loss-driven back-off, offered by an
// out-of-tree kernel module. A socket without it (no module, not TCP, not a kernel socket) keeps
// its congestion control; that is not an error.
#pragma once

#include <cstdint>

#include "kernel/common/netio/conn.h"

namespace zelk::mux {

// Switches the innermost socket of conn to brutal at send_bps bytes per second. True when the
// socket took it.
bool TrySetBrutal(const netio::ConnPtr& conn, uint64_t send_bps);

}  // namespace zelk::mux
