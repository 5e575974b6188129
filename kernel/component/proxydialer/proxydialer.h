// Dialers that connect through a proxy instead of a socket, behind the kernel's Dialer
// interface: through a given adapter, through the proxy that currently carries a name in the
// tunnel (proxy chaining with `dialer-proxy`), and any dialer throttled after repeated
// failures. Connections made here are the kernel's own (inbound type Inner). None of them
// holds state but the throttle; all may be used from any number of tasks.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "kernel/api/adapters.h"
#include "kernel/api/tunnel.h"
#include "kernel/component/slowdown/slowdown.h"
#include "kernel/component/statistic/manager.h"

namespace zelk::proxydialer {

using DialerPtr = std::shared_ptr<api::Dialer>;
// The configured proxies and groups by name.
using ProxyMapPtr = std::shared_ptr<const std::map<std::string, api::ProxyPtr>>;

// The tunnel as the by-name dialer needs it: the kernel tunnel plus its current proxies and
// groups (the kernel tunnel's view is tunnel::NewProxyDialerView).
class Tunnel : public api::Tunnel {
 public:
  virtual ProxyMapPtr Proxies() const = 0;
  // Where the connections made through its proxies are listed.
  virtual statistic::ManagerPtr Manager() const { return statistic::DefaultManager(); }
};
using TunnelPtr = std::shared_ptr<Tunnel>;

class proxyDialer final : public api::Dialer {
 public:
  proxyDialer(api::ProxyAdapterPtr proxy, bool statistic, statistic::ManagerPtr manager = statistic::DefaultManager());

  // A stream through the proxy; a "udp" network gives the proxy's UDP session bound to the
  // address (a host name resolved the way the proxy resolves).
  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  // The proxy's UDP session towards rAddrPort; address is not used.
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                         api::AddrPort rAddrPort) override;

 private:
  netio::Task<Result<api::PacketConnPtr>> listenPacket(Context ctx, api::MetadataPtr metadata);

  api::ProxyAdapterPtr proxy_;
  bool statistic_;
  statistic::ManagerPtr manager_;
};

class byNameProxyDialer final : public api::Dialer {
 public:
  byNameProxyDialer(std::string proxyName, api::TunnelPtr tunnel)
      : proxy_name_(std::move(proxyName)), tunnel_(std::move(tunnel)) {}

  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                         api::AddrPort rAddrPort) override;

 private:
  // The proxy dialer over the proxy of that name now.
  Result<std::shared_ptr<proxyDialer>> current() const;

  std::string proxy_name_;
  api::TunnelPtr tunnel_;
};

// Runs the wrapped dialer under the throttle: after more than ten failures in a row each call
// first waits for the back-off.
class SlowDownDialer final : public api::Dialer {
 public:
  SlowDownDialer(DialerPtr dialer, std::shared_ptr<slowdown::SlowDown> slowdown)
      : Dialer(std::move(dialer)), Slowdown(std::move(slowdown)) {}

  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                         api::AddrPort rAddrPort) override;

  DialerPtr Dialer;
  std::shared_ptr<slowdown::SlowDown> Slowdown;
};

// A destination of the protocol libraries: a domain name or an IP address, and a port.
struct Destination {
  std::string Domain;
  api::IP IP;
  uint16_t Port = 0;
};

class DestinationDialer {
 public:
  virtual ~DestinationDialer() = default;
  virtual netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network,
                                                          Destination destination) = 0;
  virtual netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, Destination destination) = 0;
};

class destinationDialer final : public DestinationDialer {
 public:
  explicit destinationDialer(DialerPtr dialer) : cDialer(std::move(dialer)) {}
  // The IP when the destination has one, else the domain, with the port.
  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, Destination destination) override;
  // "udp", no local address, the destination's IP and port (empty without an IP).
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, Destination destination) override;

  DialerPtr cDialer;
};

std::shared_ptr<proxyDialer> New(api::ProxyAdapterPtr proxy, bool statistic);
std::shared_ptr<byNameProxyDialer> NewByName(std::string proxyName, api::TunnelPtr tunnel);
std::shared_ptr<destinationDialer> NewDestinationDialer(DialerPtr dialer);

}  // namespace zelk::proxydialer
