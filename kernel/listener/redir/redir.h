// TCP connections that the firewall redirected to a local port (NAT REDIRECT or DNAT); each
// one's destination before the redirect comes from connection tracking (SO_ORIGINAL_DST).
// No access check and no authentication: only the machine's own firewall sends here.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/api/tunnel.h"
#include "kernel/listener/common/listener.h"
#include "kernel/listener/inbound/addition.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::listener::redir {

using Listener = listener::common::StreamListener;

// Without additions the connections are named "DEFAULT-REDIR". A plain listener: no routing
// mark or other inbound socket options.
Result<std::shared_ptr<Listener>> New(const boost::asio::any_io_executor& ex, const std::string& addr,
                                      api::TunnelPtr tunnel, inbound::Additions additions);

// The destination before the redirect, in SOCKS form: IPv4 lookup for an IPv4 (or
// IPv4-mapped) local address, IPv6 otherwise. "only work with TCP connection" for other
// connections; the system's error when connection tracking knows none.
Result<socks5::Addr> parserPacket(const netio::ConnPtr& conn);

}  // namespace zelk::listener::redir
