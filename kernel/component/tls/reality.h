// The REALITY client: a browser-shaped handshake whose session id carries a sealed token for
// the server, which answers with a temporary certificate that proves it read the token, or
// hands the connection on to the real site of the name. In that case the connection is spent
// on one ordinary HTTP/2 visit before it closes, and the dial fails.
#pragma once

#include <memory>
#include <string>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/ca/cert_pool.h"
#include "kernel/component/tls/engine/conn.h"
#include "kernel/component/tls/profile.h"
#include "kernel/component/tls/reality_config.h"

namespace zelk::tlsclient {

netio::Task<Result<std::shared_ptr<tls::Conn>>> GetRealityConn(Context ctx, netio::ConnPtr conn, std::string serverName,
                                                               RealityConfig config, Profile profile);

// The same with the roots a real site's certificate is checked against (the system roots
// above); for callers, such as tests, whose real site is not publicly trusted.
netio::Task<Result<std::shared_ptr<tls::Conn>>> GetRealityConnWithRoots(Context ctx, netio::ConnPtr conn,
                                                                        std::string serverName, RealityConfig config,
                                                                        Profile profile,
                                                                        std::shared_ptr<const ca::CertPool> roots);

// The visit made on a connection that reached the real site: one HTTP/2 GET of the site with
// the profile's client name as User-Agent and a random padding cookie, a few seconds of
// waiting, then the connection is closed. Runs on its own task; errors end it silently.
netio::Task<void> realityClientFallback(std::shared_ptr<tls::Conn> conn, std::string serverName, Profile profile);

}  // namespace zelk::tlsclient
