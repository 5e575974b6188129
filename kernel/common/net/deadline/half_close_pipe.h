// The in-memory pair of deadline.h whose ends also close their write side alone: CloseWrite
// lets the peer read the end of the stream after everything written, and the other
// direction goes on (the plain Pipe() closes whole ends only).
#pragma once

#include <utility>

#include "kernel/common/netio/conn.h"

namespace zelk::deadline {

std::pair<netio::ConnPtr, netio::ConnPtr> HalfClosePipe();

}  // namespace zelk::deadline
