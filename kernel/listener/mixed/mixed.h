// The mixed port: SOCKS4, SOCKS4a, SOCKS5 and HTTP proxy clients on one TCP port, told apart
// by their first byte. The port the desktop's system proxy points at.
#pragma once

#include <memory>
#include <string>

#include "kernel/listener/socks/local_listener.h"

namespace zelk::listener::mixed {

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

// 4: SOCKS4/4a, 5: SOCKS5, anything else: HTTP; a connection that ends before its first
// byte is closed.
netio::Task<void> handleConn(netio::ConnPtr conn, api::TunnelPtr tunnel, auth::AuthStorePtr store,
                             inbound::Additions additions);

}  // namespace zelk::listener::mixed
