// The dialer of the kernel's DNS upstream connections. An upstream may have to follow the
// same routing as user traffic: through the rules ("RULES"), through a named proxy, or
// directly out of a named network interface (a name that is no proxy), or simply directly.
// Connections through a proxy are tracked (listed and announced) without being counted in
// the traffic totals. The dialer holds no mutable state: any number of tasks may use it.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kernel/api/adapters.h"
#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/dns/upstream_dialer.h"
#include "kernel/tunnel/services.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::tunnel {

class DNSDialer final : public dns::UpstreamDialer {
 public:
  DNSDialer(ResolverPtr r, api::ProxyAdapterPtr proxyAdapter, std::string proxyName, TunnelPtr tunnel);

  // network containing "tcp" gives a TCP stream; any other ("udp") a connected datagram
  // socket or a UDP flow through a proxy, seen as a stream. address is "host:port".
  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  // An unconnected packet connection for UDP upstreams.
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, std::string network,
                                                         std::string address) override;

 private:
  // Where an upstream goes: through proxy (chosen by rule, if the rules chose it), or, with
  // no proxy, directly out of iface (empty: the default route).
  struct Route {
    api::ProxyAdapterPtr proxy;
    api::RulePtr rule;
    std::string iface;
  };

  netio::Task<Result<netio::IPAddr>> resolve(Context ctx, const std::string& host) const;
  // Fills md's destination IP from its host when it has none.
  netio::Task<Result<void>> resolveDst(Context ctx, api::Metadata& md) const;
  netio::Task<Result<Route>> route(Context ctx, api::MetadataPtr md) const;
  // A UDP flow through route.proxy, logged and tracked.
  netio::Task<Result<netio::PacketConnPtr>> listenTracked(Context ctx, api::MetadataPtr md, const Route& route) const;

  ResolverPtr r_;
  api::ProxyAdapterPtr proxy_adapter_;
  std::string proxy_name_;
  TunnelPtr tunnel_;
};

using DNSDialerPtr = std::shared_ptr<DNSDialer>;

// A dialer over the process-wide tunnel. proxyName: "RULES", a proxy name, an interface name
// or empty.
DNSDialerPtr NewDNSDialer(ResolverPtr r, api::ProxyAdapterPtr proxyAdapter, std::string proxyName);

// The DNS upstreams' dialer factory: a dialer over the process-wide tunnel whose host names
// resolve through r (null: the tunnel's default resolver).
dns::UpstreamDialerPtr NewUpstreamDialer(resolver::ResolverPtr r, api::ProxyAdapterPtr proxyAdapter,
                                         const std::string& proxyName);

}  // namespace zelk::tunnel
