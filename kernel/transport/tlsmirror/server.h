// The server end of a TLSMirror connection: an accepted connection is relayed record by record
// to the mirrored server, and handed over as a hidden connection once its client has shown,
// with a first hidden record that opens, that it is a TLSMirror peer. Every other client
// (a browser) only ever talks to the mirrored server.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "kernel/transport/tlsmirror/conn.h"

namespace zelk::tlsmirror {

// Relays clientConn to serverConn (the connection to the mirrored server) and waits there until
// the client proves itself (its hidden connection), ctx ends (the mirror is cancelled; ctx's
// error) or the relay ends (the mirror's error). ctx is the parent of the mirror's and the
// hidden connection's scopes. A bad primary key closes both connections.
netio::Task<Result<netio::ConnPtr>> ServeConnReady(Context ctx, netio::ConnPtr clientConn, netio::ConnPtr serverConn,
                                                   Config config);

// Builds and starts the mirror with the hidden connection wired in; ready runs (on the
// client-to-server worker) with the hidden connection when its first record opens.
struct ServedConn {
  std::shared_ptr<mirrorConn> mirror;
  std::shared_ptr<Conn> conn;
};
netio::Task<Result<ServedConn>> serveConn(Context ctx, netio::ConnPtr clientConn, netio::ConnPtr serverConn,
                                          std::function<void(std::shared_ptr<Conn>)> ready, Config config);

}  // namespace zelk::tlsmirror
