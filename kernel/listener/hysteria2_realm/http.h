// The realm API over HTTP/1.1: one task per client connection that reads requests, routes
// them to the rendezvous state and writes the replies, the event streams and the connect
// replies that wait for the registered server's answer.
#pragma once

#include <chrono>
#include <memory>

#include "kernel/common/netio/conn.h"
#include "kernel/listener/hysteria2_realm/server.h"

namespace zelk::hysteria2_realm {

// Serves conn until the client closes it or a reply ends it; conn is closed at the end. Must
// run on conn's own executor.
netio::Task<void> serveConn(netio::ConnPtr conn, std::shared_ptr<server> srv);

// How long a client has to send a whole request head, counted from the connection's start or
// its last reply: 10 s unless changed (tests use short values).
void setHeaderReadTimeout(std::chrono::nanoseconds d);

}  // namespace zelk::hysteria2_realm
