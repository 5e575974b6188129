// The VMess server inbound: per address a TCP listener (or an mKCP one on UDP), behind TLS,
// REALITY, Restls, ShadowTLS or JLS when configured and optionally WebSocket on one path, gRPC
// or mekya, whose streams carry one VMess request each. TCP and UDP requests reach the tunnel through the common
// handler as inbound type Vmess with the matched user's name; the multiplexing command is not served (its connection is
// closed after the request header).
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
#include "kernel/transport/mekya/config.h"
#include "kernel/transport/mkcp/config.h"

namespace zelk::listener::sing_vmess {

struct User {
  std::string Username;
  std::string UUID;  // a text that is no UUID stands for its name-based UUID
  int AlterID = 0;
};

struct ServerConfig {
  std::string Listen;  // addresses joined by ","
  std::vector<User> Users;
  std::string WsPath;  // empty: no WebSocket
  config::TLSServer TLS;
  std::string GrpcServiceName;         // empty: no gRPC
  std::optional<mkcp::Config> MKCP;    // UDP in place of TCP
  std::optional<mekya::Config> Mekya;  // above the security layer
};

using Listener = listener::common::StreamListeners;

// "mkcp-config is unavailable in mekya", "ws and grpc are unavailable in mekya", "vmess: no
// users" for an empty user list, "vmess: alterId %d out of range" for a negative or
// huge count; "ShadowTLS only supports TCP transports" (Restls, JLS likewise) over mKCP; the
// security layer's errors; the mKCP settings' errors; the first listen error (sockets opened before it
// are closed). Without additions the traffic is named "DEFAULT-VMESS".
Result<std::shared_ptr<Listener>> New(inbound::ListenConfig& lc, api::TunnelPtr tunnel, inbound::Additions additions,
                                      const ServerConfig& config);

}  // namespace zelk::listener::sing_vmess
