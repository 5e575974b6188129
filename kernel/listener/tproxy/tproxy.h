// Traffic the firewall diverts with the TPROXY target, still addressed to its real
// destination. TCP reads the destination from the accepted socket's local address; UDP from
// each datagram's IP_ORIGDSTADDR control message, and answers from sockets bound to that very
// destination (IP_TRANSPARENT), so the client sees replies come from the server it addressed.
// Reply sockets, one per (client, server) pair, live in the tunnel's NAT entry of the client
// and are closed by the tunnel when it ends that entry.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/api/tunnel.h"
#include "kernel/listener/common/listener.h"
#include "kernel/listener/inbound/addition.h"

namespace zelk::listener::tproxy {

using Listener = listener::common::StreamListener;
using UDPListener = listener::common::PacketListener;

// Without additions the traffic is named "DEFAULT-TPROXY".
Result<std::shared_ptr<Listener>> New(const boost::asio::any_io_executor& ex, const std::string& addr,
                                      api::TunnelPtr tunnel, inbound::Additions additions);
// The socket and its read task live on `strand`.
Result<std::shared_ptr<UDPListener>> NewUDP(const boost::asio::any_io_executor& strand, const std::string& addr,
                                            api::TunnelPtr tunnel, inbound::Additions additions);

// The transparent options of a listening socket; the IPv6 ones unless the listen address's
// host is an IPv4 address. The first failure is returned (IP_RECVTOS and IPV6_RECVTCLASS are
// best effort).
Result<void> setsockopt(int fd, const std::string& addr);

}  // namespace zelk::listener::tproxy
