// Port forwards: a local TCP listener or UDP socket whose traffic all goes to one fixed
// target through the tunnel, optionally forced through one proxy. No access check and no
// authentication: a forward is the user's own configuration.
#pragma once

#include <memory>
#include <string>

#include "kernel/api/tunnel.h"
#include "kernel/listener/common/listener.h"
#include "kernel/listener/inbound/addition.h"
#include "kernel/listener/inbound/listen.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::listener::tunnel {

using Listener = listener::common::StreamListener;
using PacketConn = listener::common::PacketListener;

// "invalid target address %s" when the target has no SOCKS form; listen errors unchanged.
// Accepted connections run on fresh strands of the listen configuration's executor.
Result<std::shared_ptr<Listener>> New(const std::string& addr, const std::string& target, const std::string& proxy,
                                      inbound::ListenConfig& lc, api::TunnelPtr tunnel, inbound::Additions additions);
// The socket (and its read task) lives on the listen configuration's executor, which must be
// a strand.
Result<std::shared_ptr<PacketConn>> NewUDP(const std::string& addr, const std::string& target, const std::string& proxy,
                                           inbound::ListenConfig& lc, api::TunnelPtr tunnel,
                                           inbound::Additions additions);

}  // namespace zelk::listener::tunnel
