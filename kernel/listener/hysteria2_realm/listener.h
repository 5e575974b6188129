// The realm service on its listeners: a TCP listener per listen address (behind TLS when a
// certificate is configured) with one connection task per client, and the sweep that ends
// expired sessions every second.
#pragma once

#include <memory>
#include <string>

#include "kernel/listener/common/listener.h"
#include "kernel/listener/config/auth_server.h"
#include "kernel/listener/hysteria2_realm/server.h"
#include "kernel/listener/inbound/listen.h"

namespace zelk::hysteria2_realm {

using Listener = listener::common::StreamListeners;

// Serves srv on every address of the ","-joined list; closing the result stops the sweep.
// Errors are the listen configuration's and the TLS layer's.
Result<std::shared_ptr<Listener>> New(listener::inbound::ListenConfig& lc, const std::string& listen,
                                      const listener::config::TLSServer& tls, std::shared_ptr<server> srv);

}  // namespace zelk::hysteria2_realm
