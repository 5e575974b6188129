// The middlewares a route tree puts in front of its routes: authentication, CORS and the
// loopback guard of a server without a secret.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "kernel/hub/web/http.h"

namespace zelk::web {

// The CORS settings of a server.
struct Cors {
  std::vector<std::string> AllowOrigins;  // "*" or empty: every origin
  bool AllowPrivateNetwork = false;
};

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

}  // namespace zelk::web
