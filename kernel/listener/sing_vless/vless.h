// The VLESS server inbound: per address a TCP listener, behind TLS or REALITY when configured
// and optionally WebSocket on one path, gRPC, or XHTTP, whose streams carry one VLESS request each,
// under VLESS encryption when `Decryption` is set; TCP
// and UDP requests, and the sessions of multiplexing requests, reach the tunnel through the
// common handler as inbound type Vless with the user's name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/api/tunnel.h"
#include "kernel/listener/common/listener.h"
#include "kernel/listener/config/auth_server.h"
#include "kernel/listener/inbound/addition.h"
#include "kernel/listener/inbound/listen.h"
#include "kernel/transport/xhttp/config.h"

namespace zelk::listener::sing_vless {

struct User {
  std::string Username;
  std::string UUID;  // a text that is no UUID stands for its name-based UUID
  std::string Flow;  // empty or "xtls-rprx-vision"
};

struct ServerConfig {
  std::string Listen;  // addresses joined by ","
  std::vector<User> Users;
  config::TLSServer TLS;
  std::string WsPath;                  // empty: no WebSocket
  std::string GrpcServiceName;         // empty: no gRPC
  std::optional<xhttp::Config> XHTTP;  // in place of WebSocket and gRPC
  std::string Decryption;              // the VLESS encryption's server setting; empty or "none": off
};

using Listener = listener::common::StreamListeners;

// "unsupported flow: %s" for a user's flow; the encryption setting's errors ("invaild vless
// decryption value: %s", "failed to use decryption: %w"); "unsupported xhttp mode", the XHTTP handler's
// errors; the security layer's errors; the first listen
// error (sockets opened before it are closed). Without additions the traffic is named
// "DEFAULT-VLESS".
Result<std::shared_ptr<Listener>> New(zelk::listener::inbound::ListenConfig& lc, api::TunnelPtr tunnel,
                                      zelk::listener::inbound::Additions additions, const ServerConfig& config);

}  // namespace zelk::listener::sing_vless
