// The Snell server inbound: per address a TCP listener, behind Restls when configured and
// optionally disguised by simple-obfs, whose connections carry the Snell stream of the
// pre-shared key (versions 1 to 5). TCP requests, one after another on a connection whose
// client asks for reuse, and the datagrams of a UDP association reach the tunnel directly as
// inbound type Snell; the client ID, when given, is the connection's user. Malformed or
// refused requests close the connection without an answer.
#pragma once

#include <memory>
#include <string>

#include "kernel/api/tunnel.h"
#include "kernel/listener/common/listener.h"
#include "kernel/listener/config/auth_server.h"
#include "kernel/listener/inbound/addition.h"
#include "kernel/listener/inbound/listen.h"

namespace zelk::listener::snell {

struct ServerConfig {
  std::string Listen;  // addresses joined by ","; blank pieces are skipped
  std::string Psk;
  int Version = 0;  // 0: 4
  bool UDP = false;
  std::string ObfsMode;        // "", "http" or "tls"
  std::string ObfsHost;        // what the client presents; not checked
  config::TLSServer Security;  // only its Restls layer is served
};

using Listener = listener::common::StreamListeners;

// "snell inbound version %d is not supported", "snell inbound requires psk", "snell inbound
// obfs mode error: %s", the security layer's errors, the first listen error (sockets opened
// before it are closed). Without additions the traffic is named "DEFAULT-SNELL".
Result<std::shared_ptr<Listener>> New(zelk::listener::inbound::ListenConfig& lc, const ServerConfig& config,
                                      api::TunnelPtr tunnel, zelk::listener::inbound::Additions additions);

}  // namespace zelk::listener::snell
