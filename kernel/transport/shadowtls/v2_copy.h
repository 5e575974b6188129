// The version 2 server's copiers. From the client to the handshake server: the client's
// handshake is forwarded until an application-data record opens with the hash code of what
// the server wrote to the client (now or before one of its latest writes), or the server gives
// up after too many records without it. From the handshake server to the client: whole
// records until a fallback, so that stopping it at the client's proof never leaves part of a
// record in front of the data.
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
// dst is the hashWriteConn to the client, src the handshake server; one record per write
// until dst falls back, then the bytes as they come. A clean end of src is a clean end.
netio::Task<Result<void>> copyServerRecordsV2(std::shared_ptr<hashWriteConn> dst, netio::ConnPtr src);

netio::Task<Result<V2Handshake>> copyUntilHandshakeFinishedV2(netio::ConnPtr dst, netio::ConnPtr src,
                                                              std::shared_ptr<hashWriteConn> hashConn,
                                                              int fallbackLimit);

}  // namespace zelk::shadowtls
