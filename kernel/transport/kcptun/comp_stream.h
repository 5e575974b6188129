// The compressed stream between a KCP session and the multiplexer: Snappy's framing format
// (a stream identifier, then chunks of at most 65,536 bytes, compressed or stored, each with
// the masked CRC-32C of its data). Every write leaves in whole chunks at once, so the peer
// can read it without waiting for more.
#pragma once

#include "kernel/common/netio/conn.h"

namespace zelk::kcptun {

netio::ConnPtr NewCompStream(netio::ConnPtr conn);

}  // namespace zelk::kcptun
