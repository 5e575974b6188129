// A CONNECT-IP tunnel over HTTP/2, as the service's HTTP/2 variant speaks it: a classic CONNECT
// (RFC 9113 section 8.5) to the URI's authority with the headers "cf-connect-proto:
// cf-connect-ip" and "pq-enabled: false" and no User-Agent, whose request and response bodies
// carry IP packets in DATAGRAM capsules without a context ID (ipconn.h).
#pragma once

#include <memory>
#include <string>

#include "kernel/transport/masque/ipconn.h"
#include "kernel/transport/mux/h2_session.h"

namespace zelk::masque {

struct H2Tunnel {
  std::shared_ptr<mux::H2Session> session;
  std::shared_ptr<StreamIpConn> conn;
};

// The tunnel on a connection already speaking HTTP/2 (TLS with ALPN h2 normally), on the
// awaiting task's executor. Errors: the URI's; "login failed! Please double-check if your tls
// key and cert is enrolled in the Cloudflare Access service" when the TLS login was refused;
// "failed to dial connect-ip over HTTP/2: %w" for other failures of the dial; "failed to dial
// connect-ip: %v" for a 2xx status other than 200. On failure the caller closes conn.
netio::Task<Result<H2Tunnel>> ConnectTunnelH2(netio::ConnPtr conn, std::string uri);

}  // namespace zelk::masque
