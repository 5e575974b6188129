// Client TLS over a connection that is already open (the one a URL test dialled through the
// proxy under test), so that an HTTPS test measures the handshake with the test server.
#pragma once

#include <memory>
#include <string>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"

namespace zelk::ca {
struct TLSConfig;
}

namespace zelk::adapter {

using TlsConfigPtr = std::shared_ptr<const ca::TLSConfig>;

// Runs the client handshake with the settings of `config` (its roots, clock and checks) for
// `server_name` (a host name or an IP literal: sent in SNI unless a literal, and checked
// against the certificate) over conn, and returns the encrypting connection. Reads and
// writes on it are sequential: one task drives it. Closing it closes conn.
netio::Task<Result<netio::ConnPtr>> TlsClient(netio::ConnPtr conn, TlsConfigPtr config, std::string server_name);

}  // namespace zelk::adapter
