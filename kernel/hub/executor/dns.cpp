// The DNS step: resolvers, host mapper, service and server rebuilt from the section, installed
// into the resolver facade and, as the tunnel reads them, into the tunnel.
#include <boost/asio/ip/address.hpp>

#include "kernel/api/metadata.h"
#include "kernel/component/resolver/enhancer.h"
#include "kernel/component/resolver/hosts.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/dns/enhancer/enhancer.h"
#include "kernel/dns/relay/relay.h"
#include "kernel/dns/resolver.h"
#include "kernel/dns/server/middleware.h"
#include "kernel/dns/server/server.h"
#include "kernel/dns/server/service.h"
#include "kernel/hub/executor/executor.h"
#include "kernel/hub/executor/steps.h"
#include "kernel/listener/inbound/ipfilter.h"
#include "kernel/listener/inbound/listen.h"
#include "kernel/listener/listener.h"
#include "kernel/tunnel/facade_resolver.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::executor {
namespace {

// The DNS listener keeps its address (0.0.0.0:1053 by default) whatever LAN access is, so it
// applies the rule of the local proxy ports to each peer itself: without LAN access only this
// machine's loopback, with it the LAN allowed minus the disallowed addresses.
bool localPortPeer(const netio::Addr& peer) {
  if (!listener::AllowLan()) return peer.ip && api::Unmap(*peer.ip).is_loopback();
  return listener::inbound::IsRemoteAddrDisAllowed(peer);
}

// The installed host mapper, kept in its own type so that the next one can take its state over.
atomic::TypedValue<dns::ResolverEnhancerPtr> g_enhancer;

class EnhancerMapper final : public tunnel::HostMapper {
 public:
  explicit EnhancerMapper(resolver::EnhancerPtr e) : e_(std::move(e)) {}
  bool MappingEnabled() const override { return e_->MappingEnabled(); }
  bool IsFakeIP(const netio::IPAddr& ip) const override { return e_->IsFakeIP(ip); }
  std::optional<std::string> FindHostByIP(const netio::IPAddr& ip) const override { return e_->FindHostByIP(ip); }

 private:
  resolver::EnhancerPtr e_;
};

// The table behind the facade's hosts slot, as the tunnel searches it.
class HostsAdapter final : public tunnel::Hosts {
 public:
  explicit HostsAdapter(resolver::HostsPtr h) : h_(std::move(h)) {}
  std::pair<std::optional<tunnel::HostValue>, bool> Search(const std::string& host, bool wantDomain) const override {
    auto [v, found] = h_->Search(host, wantDomain);
    if (!v.IsDomain && v.IPs.empty()) return {std::nullopt, found};
    tunnel::HostValue out;
    out.IsDomain = v.IsDomain;
    out.Domain = std::move(v.Domain);
    out.IPs = std::move(v.IPs);
    return {std::move(out), found};
  }

 private:
  resolver::HostsPtr h_;
};

// Usable when it has main name servers; otherwise the main resolver stands in.
resolver::ResolverPtr usableOr(const dns::ResolverPtr& r, const dns::ResolverPtr& main) {
  if (r && r->Invalid()) return r;
  return main;
}

}  // namespace

tunnel::DNS tunnelDNS() {
  tunnel::DNS d;
  if (auto main = resolver::MainResolverHook.Load()) d.MainResolver = tunnel::NewFacadeResolver(main);
  if (auto e = resolver::EnhancerHook.Load()) d.Mapper = std::make_shared<EnhancerMapper>(e);
  if (auto h = std::dynamic_pointer_cast<const resolver::Hosts>(resolver::DefaultHosts.Load())) {
    d.HostsTable = std::make_shared<HostsAdapter>(h);
  }
  d.SystemResolver = tunnel::NewFacadeResolver(resolver::CurrentSystemResolver());
  return d;
}

void updateHosts(const std::shared_ptr<const resolver::Hosts>& hosts) {
  resolver::DefaultHosts.Store(hosts);
  tunnel::Default()->SetDNS(tunnelDNS());
}

void updateDNS(const config::DNS& c, bool generalIPv6) {
  if (!c.Enable) {
    resolver::MainResolverHook.Store(nullptr);
    resolver::EnhancerHook.Store(nullptr);
    g_enhancer.Store(nullptr);
    dns::relay::SetService(nullptr);
    resolver::ProxyServerResolverHook.Store(nullptr);
    resolver::DirectResolverHook.Store(nullptr);
    dns::server::ReCreateServer(Executor(), "", nullptr, nullptr);
    tunnel::Default()->SetDNS(tunnelDNS());
    return;
  }
  const bool ipv6 = c.IPv6 && generalIPv6;
  dns::Config rc;
  rc.Main = c.NameServer;
  rc.Fallback = c.Fallback;
  rc.Default = c.DefaultNameserver;
  rc.ProxyServer = c.ProxyServerNameserver;
  rc.DirectServer = c.DirectNameServer;
  rc.DirectFollowPolicy = c.DirectFollowPolicy;
  rc.IPv6 = ipv6;
  rc.IPv6Timeout = static_cast<uint32_t>(c.IPv6Timeout);
  rc.FallbackIPFilter = c.FallbackIPFilter;
  rc.FallbackDomainFilter = c.FallbackDomainFilter;
  rc.FallbackLazyQuery = c.FallbackLazyQuery;
  rc.NameServerPolicy = c.NameServerPolicy;
  rc.ProxyServerPolicy = c.ProxyServerPolicy;
  rc.CacheAlgorithm = c.CacheAlgorithm;
  rc.CacheMaxSize = static_cast<int>(c.CacheMaxSize);
  auto resolvers = dns::NewResolver(rc);

  dns::EnhancerOptions eo;
  eo.IPv6 = ipv6;
  eo.Mode = c.EnhancedMode;
  eo.FakeIPPool = c.FakeIPPool;
  eo.FakeIPPool6 = c.FakeIPPool6;
  eo.FakeIPSkipper = c.FakeIPSkipper;
  eo.FakeIPTTL = static_cast<int>(c.FakeIPTTL);
  eo.UseHosts = c.UseHosts;
  auto enhancer = dns::NewEnhancer(eo);
  if (auto old = g_enhancer.Load()) enhancer->PatchFrom(*old);

  auto service = dns::server::NewService(dns::server::newHandler(resolvers, *enhancer));

  resolver::MainResolverHook.Store(resolvers);
  g_enhancer.Store(enhancer);
  resolver::EnhancerHook.Store(enhancer);
  dns::relay::SetService(service);
  resolver::UseSystemHosts.Store(c.UseSystemHosts);
  resolver::ProxyServerResolverHook.Store(usableOr(resolvers->ProxyResolver, resolvers->Main));
  resolver::DirectResolverHook.Store(usableOr(resolvers->DirectResolver, resolvers->Main));
  tunnel::Default()->SetDNS(tunnelDNS());

  auto lc = listener::inbound::NewListenConfig(Executor(), static_cast<int32_t>(c.ListenRoutingMark));
  dns::server::SetPeerFilter(localPortPeer);
  dns::server::ReCreateServer(Executor(), c.Listen, lc, service);
}

}  // namespace zelk::executor
