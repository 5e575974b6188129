// The JLS server: a ClientHello whose random proves a configured user gets a TLS 1.3 handshake
// with a throw-away certificate and a proven ServerHello random; anything else is relayed, from
// its first byte, to the real site (rate-limited), so a probe only ever sees that site.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/transport/jls/proof.h"

namespace zelk::jls {

using DialContextFunc =
    std::function<netio::Task<Result<netio::ConnPtr>>(Context ctx, std::string network, std::string address)>;

// The settings of the JLS TLS server.
struct ServerTLSConfig {
  std::shared_ptr<const tls::ServerConfig> tls;  // certificate, ALPN
  std::vector<User> users;
  std::string serverName;
};

struct ServerConfig {
  ServerTLSConfig TLSConfig;
  std::string Dest;        // host:port of the fallback site
  uint64_t RateLimit = 0;  // bits per second, 0 = unlimited
  DialContextFunc DialContext;
};

// alpn absent: "h2", "http/1.1". serverName empty: the host of dest.
Result<std::shared_ptr<const ServerConfig>> NewServerConfig(std::string serverName, std::string dest,
                                                            std::vector<User> users, uint64_t rateLimit,
                                                            DialContextFunc dialContext,
                                                            std::optional<std::vector<std::string>> alpn);

// One accepted connection: the authenticated TLS connection, or the relay to Dest ending with
// "jls: connection relayed to fallback" (or the dial or relay error).
netio::Task<Result<netio::ConnPtr>> Server(Context ctx, netio::ConnPtr conn,
                                           std::shared_ptr<const ServerConfig> config);

// The user a connection from Server authenticated as, found through its wrappers.
std::pair<std::string, bool> UserFromConn(const netio::ConnPtr& conn);

}  // namespace zelk::jls
