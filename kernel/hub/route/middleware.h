// The middlewares and fixed handlers of the route tree.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "kernel/hub/route/http.h"
#include "kernel/hub/route/server.h"

namespace zelk::route {

// Equal lengths and equal bytes; the time spent does not depend on where they differ.
bool safeEqual(std::string_view a, std::string_view b);
// A WebSocket request's "token" query parameter, else an "Authorization: Bearer <secret>".
Middleware authentication(std::string secret);
// The CORS protocol with the Private Network Access extension, answering preflights itself.
// With namedOriginsOnly, "*" and an empty origin list grant nothing: only named origins get
// CORS headers (the server of an empty secret).
Middleware corsMiddleware(Cors cors, bool namedOriginsOnly = false);
// For a server without a secret: refuses (403) a request whose Host is not a loopback name or
// address, so that a name rebound to 127.0.0.1 does not reach it, and a request that carries
// the Origin of another site that the origin list does not name.
Middleware loopbackOnly(Cors cors);
// 127.0.0.0/8, ::1 and 127.0.0.0/8 mapped into IPv6.
bool IsLoopbackAddress(const boost::asio::ip::address& ip);

// GET /ui/*: files below the directory (a directory serves its index page or a listing).
Handler uiFiles(std::string dir);

Task<void> hello(ExchangePtr ex);
Task<void> version(ExchangePtr ex);
Task<void> traffic(ExchangePtr ex);
Task<void> memory(ExchangePtr ex);
Task<void> getLogs(ExchangePtr ex);

}  // namespace zelk::route
