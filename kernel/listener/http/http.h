// The local HTTP proxy listener: CONNECT tunnels and forwarded proxy requests on a TCP port.
#pragma once

#include <memory>
#include <string>

#include "kernel/listener/socks/local_listener.h"

namespace zelk::listener::http {

using Listener = socks::LocalListener;
using ListenerPtr = std::shared_ptr<Listener>;

// The legacy form: the process-wide default user store and a default listen configuration
// (sockets on `ex`).
Result<ListenerPtr> New(const boost::asio::any_io_executor& ex, const std::string& addr, api::TunnelPtr tunnel,
                        inbound::Additions additions);
// The accept task runs on a strand of `ex`.
Result<ListenerPtr> NewWithConfig(const boost::asio::any_io_executor& ex, api::InboundListenConfig& lc,
                                  api::TunnelPtr tunnel, inbound::Additions additions,
                                  const config::AuthServer& config);

}  // namespace zelk::listener::http
