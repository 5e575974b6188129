// The Trojan server inbound: per address a TCP listener, behind TLS or REALITY when
// configured, optionally WebSocket on one path and optionally a Shadowsocks cipher stream
// inside, whose connections open with a Trojan
// request header; CONNECT and UDP ASSOCIATE requests of a known password reach the tunnel
// through the common handler as inbound type Trojan with the user's name, and so do those of
// every stream of an smux session that the multiplex request (command 127) opens. Other
// requests and unknown passwords are closed after the header.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/api/tunnel.h"
#include "kernel/listener/common/listener.h"
#include "kernel/listener/config/auth_server.h"
#include "kernel/listener/inbound/addition.h"
#include "kernel/listener/inbound/listen.h"

namespace zelk::listener::trojan {

struct User {
  std::string Username;
  std::string Password;
};

struct ServerConfig {
  std::string Listen;       // addresses joined by ","
  std::vector<User> Users;  // a later user with the same password replaces an earlier one
  config::TLSServer TLS;
  std::string WsPath;  // empty: no WebSocket
  // The Shadowsocks cipher stream inside the transport ("ss layer"), when enabled.
  bool SSEnabled = false;
  std::string SSMethod;  // empty: AES-128-GCM
  std::string SSPassword;
  std::string GrpcServiceName;  // empty: no gRPC
};

using Listener = listener::common::StreamListeners;

// "empty password" for the ss layer without one, the cipher table's errors; the security
// layer's errors; the first listen error (sockets opened before it are closed).
// Without additions the traffic is named "DEFAULT-TROJAN".
Result<std::shared_ptr<Listener>> New(zelk::listener::inbound::ListenConfig& lc, api::TunnelPtr tunnel,
                                      zelk::listener::inbound::Additions additions, const ServerConfig& config);

}  // namespace zelk::listener::trojan
