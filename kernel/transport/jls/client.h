// The JLS client: a TLS 1.3 handshake whose ClientHello random proves the user to the server.
// A server that proves itself back is accepted without a certificate check; any other server
// must show a valid chain for the name, is then visited once like a browser would, and the
// dial fails.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/tls/hello_builder.h"
#include "kernel/transport/jls/proof.h"

namespace zelk::jls {

struct Config {
  User user;
};

struct ClientConfig : Config {
  std::string ServerName;
  std::optional<std::vector<std::string>> ALPN;  // absent: "h2", "http/1.1"
  std::string ClientFingerprint;
};

Result<ClientConfig> NewClientConfig(std::string serverName, std::string username, std::string password,
                                     std::optional<std::vector<std::string>> alpn);

// The handshake over conn; the connection to use from then on. Errors: the configuration's
// checks, "jls: uTLS fingerprint does not support TLS 1.3", the handshake's own errors and
// "tls: jls authentication failed" when the server did not prove itself. The configuration
// must outlive the awaited call (it is read while the handshake runs).
netio::Task<Result<netio::ConnPtr>> NewClient(Context ctx, netio::ConnPtr conn, const ClientConfig* config);

// The ALPN edit of a built hello: the extension carries alpn (dropped when empty, appended when
// missing) and the application-settings extensions go unless "h2" is offered. Rebuilds.
Result<void> OverrideALPN(tlsclient::HelloState& state, const std::vector<std::string>& alpn);

}  // namespace zelk::jls
