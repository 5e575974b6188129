// The middlewares and fixed handlers of the route tree.
#pragma once

#include <string>
#include <string_view>

#include "kernel/hub/route/http.h"
#include "kernel/hub/route/server.h"

namespace zelk::route {

// Equal lengths and equal bytes; the time spent does not depend on where they differ.
bool safeEqual(std::string_view a, std::string_view b);
// A WebSocket request's "token" query parameter, else an "Authorization: Bearer <secret>".
Middleware authentication(std::string secret);
// The CORS protocol with the Private Network Access extension, answering preflights itself.
Middleware corsMiddleware(Cors cors);

// GET /ui/*: files below the directory (a directory serves its index page or a listing).
Handler uiFiles(std::string dir);

Task<void> hello(ExchangePtr ex);
Task<void> version(ExchangePtr ex);
Task<void> traffic(ExchangePtr ex);
Task<void> memory(ExchangePtr ex);
Task<void> getLogs(ExchangePtr ex);

}  // namespace zelk::route
