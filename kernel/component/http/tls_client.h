// Client TLS over any stream connection, for downloads over HTTPS, with the kernel's TLS
// configuration (its certificate pool, pinning, client certificate). One task reads and
// writes at a time.
#pragma once

#include <chrono>
#include <string>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/ca/ca.h"

namespace zelk::http {

netio::Task<Result<netio::ConnPtr>> TlsClient(netio::ConnPtr raw, std::string serverName, ca::Option option);

inline constexpr std::chrono::milliseconds kTLSHandshakeTimeout = std::chrono::seconds(10);

// TlsClient bounded by ctx and by `limit` for the handshake alone: a handshake that does not
// finish in time closes raw and fails with "TLS handshake timeout" (a time-out error).
netio::Task<Result<netio::ConnPtr>> TlsClientWithin(Context ctx, netio::ConnPtr raw, std::string serverName,
                                                    ca::Option option, std::chrono::milliseconds limit);

}  // namespace zelk::http
