// Connections that code inside the kernel opens through its own tunnel (rule matching and the
// chosen proxy) as if a local client had made them: fallbacks of camouflage and protocol
// servers, the kernel's own requests. They carry the inbound type Inner and the process name
// "pardus", so rules can tell them apart and the tunnel serves them during an apply.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/api/tunnel.h"
#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"

namespace zelk::inner {

inline constexpr size_t kReplyQueueSize = 128;

// One end of an in-memory pipe whose other end the tunnel serves, on a strand of ex.
// "tunnel uninitialized" without a tunnel; a malformed "host:port" fails.
Result<netio::ConnPtr> HandleTcp(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel,
                                 const std::string& address, const std::string& proxy);

// The dial function of a camouflage server's real site: (context, network, address) -> an
// in-process connection through the tunnel to the address with proxy as special proxy, on the
// calling task's executor. The network is not used.
using DialFunc =
    std::function<netio::Task<Result<netio::ConnPtr>>(Context ctx, std::string network, std::string address)>;
DialFunc TunnelDialer(api::TunnelPtr tunnel, std::string proxy);

// A packet connection whose datagrams go to the tunnel (each with its own destination) and
// whose replies queue up to kReplyQueueSize deep (further replies are dropped). Also gives
// the remote address made of network and address. "tunnel uninitialized", "unsupported
// network %s", "invalid target address %s".
Result<std::pair<netio::PacketConnPtr, netio::Addr>> HandleUdp(api::TunnelPtr tunnel, const std::string& network,
                                                               const std::string& address, const std::string& proxy);

}  // namespace zelk::inner
