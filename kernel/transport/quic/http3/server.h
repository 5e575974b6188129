// The server side of HTTP/3 (RFC 9114) on an accepted QUIC connection, as far as a server
// that answers plain requests needs it: our control stream with SETTINGS, the client's
// control and QPACK streams read (QPACK without a dynamic table), request heads read off
// request streams and responses written (HEADERS, DATA, FIN). The caller accepts the
// bidirectional streams itself, so that it may also take streams that are no HTTP/3.
//
// Like the connection beneath it, used from the connection's strand.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/transport/quic/connection.h"
#include "kernel/transport/quic/http3/frame.h"
#include "kernel/transport/quic/qpack/qpack.h"

namespace zelk::quic::http3 {

struct ServerRequest {
  std::string method, scheme, authority, path;
  std::vector<qpack::Field> headers;  // the regular fields
};

// Opens the control stream with our SETTINGS and reads the client's unidirectional streams
// until the connection ends; a malformed control stream closes the connection with the
// HTTP/3 error.
netio::Task<Result<void>> StartServerSession(std::shared_ptr<Connection> conn);

// Reads a request head off a request stream; `read` holds the bytes already taken from it.
// Frames of reserved types before HEADERS are skipped. Bytes of the body after the head are
// not read. "http3: " errors for a malformed head or a field section beyond max_size.
netio::Task<Result<ServerRequest>> ReadRequestHead(std::shared_ptr<Stream> s, wire::Bytes read,
                                                   size_t max_size = 64 * 1024);

// The whole response: HEADERS with :status and the fields, one DATA frame when the body is
// not empty, then the end of the stream.
netio::Task<Result<void>> WriteResponse(std::shared_ptr<Stream> s, int status, std::vector<qpack::Field> fields,
                                        std::string body);

}  // namespace zelk::quic::http3
