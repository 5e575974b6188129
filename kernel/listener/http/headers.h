// The header edits of the HTTP proxy: hop-by-hop removal, the port-80 host rewrite and the
// upgrade test.
#pragma once

#include <string>

#include "kernel/listener/http/message.h"

namespace zelk::listener::http {

// Proxy-Connection, Proxy-Authenticate, Proxy-Authorization.
void removeProxyHeaders(Header& h);
// The proxy headers, TE, Trailers, Upgrade, Connection and every header the first
// Connection header names. The body framing headers stay: bodies are relayed in their own
// framing.
void removeHopByHopHeaders(Header& h);
// Drops a ":80" port from the request's host (the URL's when empty) and writes the result
// to both.
void removeExtraHTTPHostPort(Request& req);
// A "Connection" value, split at commas, equals "Upgrade" (any case).
bool isUpgradeRequest(const Request& req);
// The Proxy-Connection header asks for keep-alive.
bool wantsKeepAlive(const Request& req);

}  // namespace zelk::listener::http
