// Client TLS over a connection that is already open (the one a URL test dialled through the
// proxy under test), so that an HTTPS test measures the handshake with the test server.
#pragma once

#include <memory>
#include <string>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"

struct ssl_ctx_st;

namespace zelk::adapter {

using TlsContextPtr = std::shared_ptr<ssl_ctx_st>;

// Client settings of URL tests: TLS 1.2 or later, the peer verified against the system's
// trusted roots. Built once; later calls share it.
Result<TlsContextPtr> URLTestTlsContext();

// Runs the client handshake for `server_name` (a host name or an IP literal, checked against
// the certificate, at the kernel clock's time) over conn and returns the encrypting connection. Reads and writes on it
// are sequential: one task drives it. Closing it closes conn.
netio::Task<Result<netio::ConnPtr>> TlsClient(netio::ConnPtr conn, TlsContextPtr ctx,
                                              std::string server_name);

}  // namespace zelk::adapter
