// CONNECT requests over one HTTP/2 connection inside TLS, spoken with prior knowledge; the
// connection is dialled at the first request and again once it has ended.
#pragma once

#include <memory>

#include "kernel/transport/trusttunnel/client.h"

namespace zelk::trusttunnel {

std::unique_ptr<RoundTripper> NewH2RoundTripper(const ClientOptions& options);

}  // namespace zelk::trusttunnel
