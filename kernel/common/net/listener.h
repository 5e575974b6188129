// A listener that runs server handshakes (REALITY, ShadowTLS and the like) concurrently: each
// accepted connection is handshaken in a task of its own on the connection's strand and
// handed to Accept only when ready, so a slow or hostile client never delays the others.
#pragma once

#include <functional>
#include <memory>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/tcp.h"

namespace zelk::net {

// The handshake: the raw connection in, the ready connection (or an error) out. On an error
// the raw connection is closed.
using HandshakeFunc = std::function<netio::Task<Result<netio::ConnPtr>>(Context ctx, netio::ConnPtr raw)>;
// Receives a fault raised inside a handshake task.
using PanicLogFunc = std::function<void(const Error& fault)>;

// Accept starts the accept loop on its first call. Close cancels the context handed to
// running handshakes, closes the wrapped listener and every ready connection still waiting
// (also those that finish afterwards); Accept then fails with the error that ended the
// accept loop ("use of closed network connection" when it never ran).
std::shared_ptr<netio::TcpListener> NewHandleContextListener(const Context& ctx,
                                                             std::shared_ptr<netio::TcpListener> listener,
                                                             HandshakeFunc handle, PanicLogFunc panic_log = {});

}  // namespace zelk::net
