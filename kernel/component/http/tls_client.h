// Client TLS over any stream connection, for downloads over HTTPS: the server is verified
// against the system's roots and the host name. One task reads and writes at a time.
#pragma once

#include <string>

#include "kernel/common/netio/conn.h"

namespace zelk::http {

netio::Task<Result<netio::ConnPtr>> TlsClient(netio::ConnPtr raw, std::string serverName);

}  // namespace zelk::http
