// How the connections of a DNS upstream leave the kernel. An upstream may have to follow the
// same routing as user traffic (the rules, a named proxy, a named network interface), which
// only the layers above the resolver know: they install the factory at start-up.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kernel/api/adapters.h"
#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/resolver/resolver.h"

namespace zelk::dns {

class UpstreamDialer {
 public:
  virtual ~UpstreamDialer() = default;
  // network containing "tcp" gives a TCP stream; any other ("udp") a connected datagram
  // socket or a UDP flow through a proxy, seen as a stream. address is "host:port".
  virtual netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) = 0;
  // An unconnected packet connection for UDP upstreams.
  virtual netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, std::string network,
                                                                 std::string address) = 0;
};
using UpstreamDialerPtr = std::shared_ptr<UpstreamDialer>;

// r (may be null) resolves the upstream's host name; proxyName is "RULES", a proxy name, an
// interface name or empty; proxyAdapter, when set, is used as it is.
using UpstreamDialerFactory = std::function<UpstreamDialerPtr(
    resolver::ResolverPtr r, api::ProxyAdapterPtr proxyAdapter, const std::string& proxyName)>;

// Installed once at start-up, before the first upstream is made.
void SetUpstreamDialerFactory(UpstreamDialerFactory factory);

// The dialer of an upstream's connections, from the installed factory; with none installed (or
// none made by it) every dial fails with "dns: no upstream dialer installed".
UpstreamDialerPtr newUpstreamDialer(resolver::ResolverPtr r, api::ProxyAdapterPtr proxyAdapter,
                                    const std::string& proxyName);

}  // namespace zelk::dns
