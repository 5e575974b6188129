// The HTTP servers in front of the XHTTP handler: one accepted (and, when so configured,
// TLS-terminated) connection served as HTTP/2 when it opens with the HTTP/2 preface, else as
// HTTP/1.1 with keep-alive; every reply body is streamed and flushed.
#pragma once

#include "kernel/transport/xhttp/server.h"

namespace zelk::xhttp {

// Serves the connection until it ends. The handler must outlive the call.
netio::Task<void> ServeConn(netio::ConnPtr conn, std::shared_ptr<ServerHandler> handler);
// The same servers in front of any request handler.
netio::Task<void> ServeConn(netio::ConnPtr conn, HTTPHandler handler);

}  // namespace zelk::xhttp
