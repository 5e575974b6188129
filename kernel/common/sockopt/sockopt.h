// Linux socket options applied to a socket's descriptor: the routing mark (SO_MARK), address
// reuse (SO_REUSEADDR with SO_REUSEPORT) and buffer sizes. A failed step is reported and the
// socket is left as far as it got.
#pragma once

#include <cstdint>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"

namespace zelk::sockopt {

// Sets SO_MARK (level SOL_SOCKET) to mark; needs CAP_NET_ADMIN.
Result<void> RawConnMark(int fd, int32_t mark);

// Sets SO_REUSEADDR then SO_REUSEPORT to 1; the second is tried even when the first failed,
// and the first failure is the one returned.
Result<void> RawConnReuseaddr(int fd);

// Address reuse on a packet connection's own socket; a connection without one (a wrapper or
// a tunnelled session) is left alone without error.
Result<void> UDPReuseaddr(const netio::PacketConn& pc);

// SO_RCVBUF and SO_SNDBUF of a packet connection's own socket, each to bytes (the system
// caps them at net.core.rmem_max and wmem_max); a connection without one is left alone.
Result<void> UDPBuffers(const netio::PacketConn& pc, int bytes);

}  // namespace zelk::sockopt
