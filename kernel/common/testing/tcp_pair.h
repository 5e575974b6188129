// Test support: a connected pair of kernel TCP connections on loopback, both on the awaiting
// task's executor (dialled end first, accepted end second).
#pragma once

#include <utility>

#include "kernel/common/netio/conn.h"

namespace zelk::testing {

netio::Task<std::pair<netio::ConnPtr, netio::ConnPtr>> TcpPair();

}  // namespace zelk::testing
