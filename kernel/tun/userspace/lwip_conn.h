// A TCP connection of the user-space stack as a netio::Conn. lwIP owns the connection's
// state on its own thread; the Conn's reads and writes run on the connection's strand. Bytes
// that lwIP received wait in its buffers until a read copies them out, and only then is the
// window opened again, so a slow reader slows the client down instead of queueing without
// bound. A write hands the caller's bytes to lwIP (which copies them into its segments) as
// fast as the send buffer drains, and returns once all of them are taken.
#pragma once

#include <memory>

#include "kernel/common/netio/conn.h"
#include "kernel/tun/userspace/loop.h"

struct tcp_pcb;

namespace zelk::tun::userspace {

// On the lwIP thread, for a pcb just accepted: takes over its callbacks and returns the
// connection. `local` is the address the client dialled, `remote` the client.
netio::ConnPtr AttachConn(tcp_pcb* pcb, std::shared_ptr<Loop> loop, netio::Addr local, netio::Addr remote);

}  // namespace zelk::tun::userspace
