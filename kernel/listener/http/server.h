// The HTTP proxy's per-connection service: CONNECT tunnels, absolute-form requests forwarded
// over tunnel connections that the connection pools per target and user, upgrade requests,
// Basic proxy authentication and keep-alive.
#pragma once

#include <chrono>

#include "kernel/api/tunnel.h"
#include "kernel/listener/auth/auth.h"
#include "kernel/listener/inbound/addition.h"

namespace zelk::listener::http {

// Serves one client connection in the caller's task until it ends or has been handed to the
// tunnel (CONNECT); the connection is closed at the end.
netio::Task<void> HandleConn(netio::ConnPtr conn, api::TunnelPtr tunnel, auth::AuthStorePtr store,
                             inbound::Additions additions);

// How long a pooled upstream connection may wait for the next request before it is closed:
// 90 s unless changed (tests use short values).
void SetUpstreamIdleTimeout(std::chrono::nanoseconds d);
// How long a request with "Expect: 100-continue" waits for the upstream's 100 Continue
// before its body is sent anyway: 1 s unless changed (tests use other values).
void SetExpectContinueTimeout(std::chrono::nanoseconds d);

}  // namespace zelk::listener::http
