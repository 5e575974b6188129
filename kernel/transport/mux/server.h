// The server half: takes an underlying connection that a client dialled to the marker
// destination, reads its session header and hands every stream it opens, with the stream's
// request, to a handler. The handler answers the request first (AcceptStream or
// RejectStream), then serves the stream; for a packet flow NewStreamPacketConn gives the
// datagram view.
#pragma once

#include <functional>

#include "kernel/transport/mux/client_stream.h"
#include "kernel/transport/mux/handshake.h"

namespace zelk::mux {

using StreamHandler = std::function<netio::Task<void>(StreamRequest request, netio::ConnPtr stream)>;

// Runs until the session ends; returns the session header, or why the connection was not a
// session. Each stream's handler runs on a strand of its own.
netio::Task<Result<SessionHeader>> ServeConn(netio::ConnPtr conn, StreamHandler handler);

netio::Task<Result<void>> AcceptStream(netio::ConnPtr stream);
netio::Task<void> RejectStream(netio::ConnPtr stream, std::string error);

}  // namespace zelk::mux
