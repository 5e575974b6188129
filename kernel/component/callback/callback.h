// Connection wrappers that run a function at one moment of a connection's life: when it is
// first closed or dropped (the loopback detector forgets the connection), or when its first write has
// completed (a group learns whether a member's handshake went out). Every other operation is
// passed to the wrapped connection, and the wrappers answer the unwrapping operations so the
// relay still copies between the inner connections.
#pragma once

#include <functional>

#include "kernel/api/adapters.h"
#include "kernel/common/errors/error.h"

namespace zelk::callback {

// Close runs closeFunc the first time only (even when two tasks close at once), then closes
// the wrapped connection, on every call, returning its result. A wrapper destroyed without a
// Close runs closeFunc then.
api::ConnPtr NewCloseCallbackConn(api::ConnPtr conn, std::function<void()> closeFunc);
api::PacketConnPtr NewCloseCallbackPacketConn(api::PacketConnPtr pc, std::function<void()> closeFunc);

// The first Write or WriteBuffer, once it has returned, calls callback with its outcome (an
// empty Result on success); later writes call nothing. Until then the wrapper cannot be
// bypassed for writing. Writes come from one task at a time.
api::ConnPtr NewFirstWriteCallBackConn(api::ConnPtr conn, std::function<void(const Result<void>&)> callback);

}  // namespace zelk::callback
