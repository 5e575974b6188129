// CONNECT requests over one HTTP/3 connection of the options' QUIC dial, each on a request
// stream of its own; the connection is dialled at the first request and again once it ended.
#pragma once

#include <memory>

#include "kernel/transport/trusttunnel/client.h"

namespace zelk::trusttunnel {

std::unique_ptr<RoundTripper> NewH3RoundTripper(const ClientOptions& options);

}  // namespace zelk::trusttunnel
