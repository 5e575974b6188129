// The AnyTLS server inbound: per address a TCP listener behind its certificate or Restls (or
// plain, when allowed), whose connections open with the password digest of a known user and
// then carry an AnyTLS session under the listener's padding scheme. Each stream the client
// opens names its destination in SOCKS form and reaches the tunnel through the common
// handler as inbound type AnyTLS with the user's name. An unknown digest or a cut preamble
// closes the connection without a byte.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "kernel/api/tunnel.h"
#include "kernel/listener/common/listener.h"
#include "kernel/listener/config/auth_server.h"
#include "kernel/listener/inbound/addition.h"
#include "kernel/listener/inbound/listen.h"

namespace zelk::listener::anytls {

struct ServerConfig {
  std::string Listen;                        // addresses joined by ","
  std::map<std::string, std::string> Users;  // name -> password
  config::TLSServer Security;
  std::string PaddingScheme;  // empty: the built-in one
};

using Listener = listener::common::StreamListeners;

// "incorrect padding scheme format", the security layer's errors, the first listen error
// (sockets opened before it are closed). Without additions the traffic is named
// "DEFAULT-ANYTLS".
Result<std::shared_ptr<Listener>> New(zelk::listener::inbound::ListenConfig& lc, const ServerConfig& config,
                                      api::TunnelPtr tunnel, zelk::listener::inbound::Additions additions);

}  // namespace zelk::listener::anytls
