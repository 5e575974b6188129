// The HTTP transports of a protocol server: WebSocket on a path and gRPC on a service name,
// in front of the server's connection handler. With both, a connection that opens with the
// HTTP/2 preface is served as gRPC and any other one as a WebSocket upgrade.
#pragma once

#include <string>
#include <vector>

#include "kernel/listener/common/loops.h"

namespace zelk::listener::security {

// `handle` itself when neither is set. A gRPC name without a leading "/" serves "/name/Tun".
listener::common::ConnHandler WithHTTPTransports(std::string wsPath, std::string grpcService,
                                                 listener::common::ConnHandler handle);

// The TLS protocols to offer for the transports ("h2" for gRPC, "http/1.1" for WebSocket).
std::vector<std::string> TransportALPN(const std::string& wsPath, const std::string& grpcService);

}  // namespace zelk::listener::security
