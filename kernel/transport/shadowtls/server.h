// The ShadowTLS server: it takes a freshly accepted TCP connection, lets the client's TLS
// handshake run against a real handshake server, and returns the stream of the inner protocol
// (with the authenticated user for version 3). A version 2 or 3 client that cannot prove
// itself is served as a plain relay to the handshake server, so a prober only ever talks to
// that server; the call then ends with "shadow-tls: connection relayed to fallback".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/shadowtls/v3_auth.h"

namespace zelk::shadowtls {

using DialContextFunc =
    std::function<netio::Task<Result<netio::ConnPtr>>(Context ctx, std::string network, std::string address)>;

// Where a handshake goes: a "host:port" and the dial function that reaches it.
struct HandshakeConfig {
  std::string Server;
  DialContextFunc DialContext;

  // "shadow-tls: missing handshake information" without a server or a dial function.
  netio::Task<Result<netio::ConnPtr>> dial(Context ctx) const;
};

// 0 off, 1 authed (an authenticated version 3 client's server name is its handshake server),
// 2 all (every client's).
using WildcardSNI = int;
inline constexpr WildcardSNI kWildcardSNIOff = 0;
inline constexpr WildcardSNI kWildcardSNIAuthed = 1;
inline constexpr WildcardSNI kWildcardSNIAll = 2;

struct ServerConfig {
  int version = 0;
  std::string password;     // version 2
  std::vector<User> users;  // version 3
  HandshakeConfig handshake;
  std::map<std::string, HandshakeConfig> handshakeForServerName;
  bool strictMode = false;  // version 3: relay clients whose handshake is not TLS 1.3
  WildcardSNI wildcardSNI = kWildcardSNIOff;
};

// Errors: "shadow-tls: unknown protocol version: %d", "shadow-tls: at least one user is
// required", "shadow-tls: invalid wildcard SNI mode", "shadow-tls: missing default handshake
// information", "shadow-tls: invalid handshake for server name %q".
Result<std::shared_ptr<const ServerConfig>> NewServerConfig(
    int version, std::string password, std::vector<User> users, HandshakeConfig handshake,
    std::map<std::string, HandshakeConfig> handshakeForServerName, bool strictMode, WildcardSNI wildcardSNI);

// Serves one accepted connection. On an error the caller closes conn; otherwise the result
// carries the inner protocol.
netio::Task<Result<netio::ConnPtr>> Server(Context ctx, netio::ConnPtr conn,
                                           std::shared_ptr<const ServerConfig> config);

// The user a connection from Server authenticated as, found through its wrappers.
std::pair<std::string, bool> UserFromConn(const netio::ConnPtr& conn);

// The end of a connection that was served as a relay to a handshake server.
Error ErrConnectionRelayed();

}  // namespace zelk::shadowtls
