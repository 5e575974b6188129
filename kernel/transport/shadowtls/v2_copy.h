// The version 2 server's copier from the client to the handshake server: it forwards the
// client's handshake until an application-data record opens with the hash code of what the
// server wrote to the client, or gives up after too many records without it.
#pragma once

#include <memory>

#include "kernel/transport/shadowtls/v2_conn.h"

namespace zelk::shadowtls {

struct V2Handshake {
  // The client proved itself; first holds the data behind its hash code (may be empty).
  bool matched = false;
  Bytes first;
};

// dst is the handshake server, src the client stream, hashConn the hashWriteConn through which
// the handshake server's bytes reach the client. Returns matched = false (the signal to fall
// back to a plain relay) once more than fallbackLimit application-data records went by
// without the code, after forwarding the last of them; read and write errors as they come.
netio::Task<Result<V2Handshake>> copyUntilHandshakeFinishedV2(netio::ConnPtr dst, netio::ConnPtr src,
                                                              std::shared_ptr<hashWriteConn> hashConn,
                                                              int fallbackLimit);

}  // namespace zelk::shadowtls
