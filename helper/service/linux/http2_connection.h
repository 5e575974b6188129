// A helper connection that opened with the HTTP/2 preface, served with nghttp2. Every stream
// is one request for the same routes as HTTP/1.1 and is handled on its own task, so a slow
// start or stop does not hold the other streams. Shutdown sends GOAWAY; the connection closes
// after its open streams.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "helper/service/hub/routes.h"
#include "helper/service/linux/connection.h"

namespace zelk::helper_linux {

// `received` holds the bytes read so far, the preface first. Runs on the connection's strand
// and returns when the connection is closed and no stream handler is left running.
// idle_timeout: with no request in progress, the connection is closed (after a GOAWAY) this
// long after it was opened or after its last reply.
boost::asio::awaitable<void> ServeHttp2(std::shared_ptr<Connection> connection, std::string received,
                                        std::shared_ptr<hub::HelperRoutes> routes,
                                        std::chrono::milliseconds idle_timeout);

}  // namespace zelk::helper_linux
