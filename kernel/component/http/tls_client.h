// Client TLS over any stream connection, for downloads over HTTPS, with the kernel's TLS
// configuration (its certificate pool, pinning, client certificate). One task reads and
// writes at a time.
#pragma once

#include <string>

#include "kernel/common/netio/conn.h"
#include "kernel/component/ca/ca.h"

namespace zelk::http {

netio::Task<Result<netio::ConnPtr>> TlsClient(netio::ConnPtr raw, std::string serverName,
                                              ca::Option option);

}  // namespace zelk::http
