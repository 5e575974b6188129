// Connection-level helpers: emulated read deadlines for streams that are not sockets, and
// the probe for connections whose handshake goes out with their first write.
#pragma once

#include "kernel/common/netio/conn.h"

namespace zelk::net {

// A connection whose read deadline works even when conn cannot honour one. conn itself
// when it already has emulated deadlines or is an in-memory pipe (also when one of those is
// reached by unwrapping it, as the copy loop does), so no second layer is stacked.
netio::ConnPtr NewDeadlineConn(netio::ConnPtr conn);

// True when conn or any connection of its Upstream chain answers NeedHandshake() true.
bool NeedHandshake(const netio::ConnPtr& conn);

}  // namespace zelk::net
