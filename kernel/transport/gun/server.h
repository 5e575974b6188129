// The server side of gun: the HTTP/2 handler an inbound installs for its gRPC service name.
// A POST to the service's path with a gRPC content type becomes a connection handed to the
// inbound's connection handler; every other request goes to the handler installed before.
#pragma once

#include <string>

#include "kernel/transport/http/h2_server.h"

namespace zelk::gun {

transport::http::H2HandlerPtr NewServerHandler(std::string service_name, transport::http::ConnHandler handler,
                                               transport::http::H2HandlerPtr next = nullptr);

}  // namespace zelk::gun
