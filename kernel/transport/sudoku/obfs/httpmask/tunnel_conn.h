// A session of the tunnel's "stream" or "poll" mode as one byte-stream connection: a push
// task gathers written bytes into numbered uploads (at the latest 5 ms after they were
// written), a pull task issues downlink requests and queues what their replies carry. In
// poll mode both directions travel as lines of base64. Upload failures close the
// connection; reads and writes then report the first closing error.
#pragma once

#include <string>

#include "kernel/transport/sudoku/obfs/httpmask/tunnel_session.h"

namespace zelk::sudoku::httpmask {

// The connection of an authorised session with the Sudoku session made on it: the early
// handshake's wrap when that is ready, else the upgrade, else the connection itself. A
// failure closes the session and is returned.
netio::Task<Result<netio::ConnPtr>> newSessionTunnelConn(sessionDialInfo info, std::string mode,
                                                         const TunnelDialOptions& opts);

// Offered by session connections: ready once the first pull was answered and the first
// upload went through.
class tunnelReadyConn {
 public:
  virtual ~tunnelReadyConn() = default;
  virtual netio::Task<Result<void>> waitHTTPMaskReady(Context ctx) = 0;
};

// Success at once for connections that are no session connection.
netio::Task<Result<void>> WaitTunnelReady(Context ctx, const netio::ConnPtr& conn);

}  // namespace zelk::sudoku::httpmask
