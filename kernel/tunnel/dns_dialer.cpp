/*
 * Opens DNS upstream connections by first describing the destination as metadata, then choosing a
 * way out, then dialing. DialContext and ListenPacket both fill the metadata from the address and
 * ask route for a Route; one without a proxy goes to the kernel dialer, one with a proxy goes
 * through the adapter and comes back logged and wrapped in a tracker. UDP destinations are
 * resolved before routing, while a TCP host name may stay unresolved right up to the dial. Errors
 * are returned as results at each step, and each call works on metadata of its own.
 */
#include "kernel/tunnel/dns_dialer.h"

#include "kernel/common/net/adapters.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/component/statistic/tracker.h"
#include "kernel/tunnel/facade_resolver.h"

namespace zelk::tunnel {

namespace {

constexpr std::string_view kRules = "RULES";

Error ErrNoDialer() { return Error("kernel dialer not installed"); }

Error ErrNoUDP(const api::ProxyAdapter& proxy) {
  return Errorf("proxy adapter [{}] UDP is not supported", proxy.Name());
}

}  // namespace

DNSDialer::DNSDialer(ResolverPtr r, api::ProxyAdapterPtr proxyAdapter, std::string proxyName, TunnelPtr tunnel)
    : r_(std::move(r)),
      proxy_adapter_(std::move(proxyAdapter)),
      proxy_name_(std::move(proxyName)),
      tunnel_(std::move(tunnel)) {}

DNSDialerPtr NewDNSDialer(ResolverPtr r, api::ProxyAdapterPtr proxyAdapter, std::string proxyName) {
  return std::make_shared<DNSDialer>(std::move(r), std::move(proxyAdapter), std::move(proxyName), Default());
}

dns::UpstreamDialerPtr NewUpstreamDialer(resolver::ResolverPtr r, api::ProxyAdapterPtr proxyAdapter,
                                         const std::string& proxyName) {
  ResolverPtr dialResolver;
  // A null r is not wrapped: DNSDialer tests its resolver for null to decide whether to fall back
  // to the tunnel's default.
  if (r) dialResolver = NewFacadeResolver(std::move(r));
  return NewDNSDialer(std::move(dialResolver), std::move(proxyAdapter), proxyName);
}

netio::Task<Result<netio::IPAddr>> DNSDialer::resolve(Context ctx, const std::string& host) const {
  // The default is looked up on each call and not kept, so a resolver installed after this dialer
  // was built is still found.
  ResolverPtr r = r_ ? r_ : tunnel_->GetDNS().Default();
  if (!r) co_return Fail(Error("no resolver installed"));
  co_return co_await r->ResolveIP(std::move(ctx), host);
}

netio::Task<Result<void>> DNSDialer::resolveDst(Context ctx, api::Metadata& md) const {
  // Makes repeated calls cheap: under "RULES" a UDP dial comes here twice, once from DialContext
  // and once from route, and only the first does a lookup. The host name is kept beside the
  // address, and a failed lookup leaves md unchanged.
  if (md.DstIP) co_return Result<void>{};
  auto ip = co_await resolve(std::move(ctx), md.Host);
  if (!ip) co_return Fail(ip.error());
  md.DstIP = *ip;
  co_return Result<void>{};
}

// Tries the choices in a fixed order: the adapter given at construction wins over any name, an
// empty name means a direct dial, then come the rules, then the proxy map. Only the rules fill in
// a rule, so it stays null on the other ways. May change md by setting its address or its
// SpecialProxy.
netio::Task<Result<DNSDialer::Route>> DNSDialer::route(Context ctx, api::MetadataPtr md) const {
  Route out{proxy_adapter_, nullptr, {}};
  if (out.proxy || proxy_name_.empty()) co_return out;
  if (proxy_name_ == kRules) {
    // Resolves with this dialer's own resolver before the rules see md; if the lookup fails, no
    // rule is tried.
    if (auto r = co_await resolveDst(ctx, *md); !r) co_return Fail(r.error());
    auto sel = co_await tunnel_->resolveMetadata(md);
    if (!sel) co_return Fail(sel.error());
    out.proxy = sel->Proxy;
    out.rule = sel->Rule;
    co_return out;
  }
  auto proxies = tunnel_->ProxyMapRef();
  // A name that is missing from the map, or present with a null adapter, is taken as an interface.
  // With "eth0" and no such proxy, the result has a null proxy and iface "eth0".
  if (auto it = proxies->find(proxy_name_); it != proxies->end() && it->second) {
    out.proxy = it->second;
    md->SpecialProxy = proxy_name_;
  } else {
    out.iface = proxy_name_;
  }
  co_return out;
}

// Needs a route with a non-null proxy, which it dereferences at once; both callers deal with the
// direct case beforehand.
netio::Task<Result<netio::PacketConnPtr>> DNSDialer::listenTracked(Context ctx, api::MetadataPtr md,
                                                                   const Route& route) const {
  api::ProxyAdapter& proxy = *route.proxy;
  if (!proxy.SupportUDP()) co_return Fail(ErrNoUDP(proxy));
  auto pc = co_await proxy.ListenPacketContext(ctx, md);
  // A success that holds a null connection counts as a failure too, so callers never receive an
  // empty pointer as a good result.
  if (!pc || !*pc) {
    Error err = pc ? Error("listen returned no connection") : pc.error();
    tunnel_->logMetadataErr(*md, route.rule, proxy, err);
    co_return Fail(std::move(err));
  }
  tunnel_->logMetadata(*md, route.rule, **pc);
  netio::PacketConnPtr tracker = statistic::NewUDPTracker(*pc, tunnel_->Manager(), md, route.rule, 0, 0, false);
  co_return tracker;
}

netio::Task<Result<netio::ConnPtr>> DNSDialer::DialContext(Context ctx, std::string network, std::string address) {
  auto md = std::make_shared<api::Metadata>();
  md->Type = api::Type::Inner;
  md->NetWork = api::NetWork::TCP;
  if (auto r = md->SetRemoteAddress(address); !r) co_return Fail(r.error());

  // "tcp", "tcp4" and "tcp6" all contain "tcp" and give a stream; any other string, even an empty
  // one, is handled as UDP.
  const bool udp = network.find("tcp") == std::string::npos;
  if (udp) {
    md->NetWork = api::NetWork::UDP;
    // Both UDP branches below need a numeric destination: the direct one dereferences DstIP and
    // the proxied one builds its peer from UDPAddr.
    if (auto r = co_await resolveDst(ctx, *md); !r) co_return Fail(r.error());
  }

  auto way = co_await route(ctx, md);
  if (!way) co_return Fail(way.error());
  DialOptions opts;
  opts.Interface = way->iface;

  if (udp) {
    if (!way->proxy) {
      auto dialer = tunnel_->GetKernelDialer();
      if (!dialer) co_return Fail(ErrNoDialer());
      // The host is already resolved here, so the kernel dialer gets a numeric address and, unlike
      // in the TCP branch, no resolver.
      const std::string to = netio::JoinHostPort(api::IPString(api::Unmap(*md->DstIP)), md->DstPort);
      co_return co_await dialer->DialContext(std::move(ctx), network, to, std::move(opts));
    }
    auto pc = co_await listenTracked(ctx, md, *way);
    if (!pc) co_return Fail(pc.error());
    auto to = md->UDPAddr();
    if (!to) co_return Fail(Error("udp addr invalid"));
    // Ties the packet connection to one peer, because the caller expects a plain connection. It
    // wraps the tracker, so the traffic still passes through it.
    netio::ConnPtr bound = net::NewBindPacketConn(packet::NewEnhancePacketConn(*pc), *to);
    co_return bound;
  }

  if (!way->proxy) {
    auto dialer = tunnel_->GetKernelDialer();
    if (!dialer) co_return Fail(ErrNoDialer());
    // The address goes on as the caller wrote it, so a host name in it is left to the dialer. r_
    // may be null here; the fallback in resolve is not applied.
    opts.Resolver = r_;
    co_return co_await dialer->DialContext(std::move(ctx), network, address, std::move(opts));
  }
  api::ProxyAdapter& proxy = *way->proxy;
  if (proxy.IsL3Protocol(*md)) {
    // The proxy works at the IP level: hand it the address so that it does not resolve again.
    if (auto r = co_await resolveDst(ctx, *md); !r) co_return Fail(r.error());
    // Cleared only after resolveDst, which reads the host for its lookup; from here on md names
    // the destination by address alone.
    md->Host.clear();
  }
  auto conn = co_await proxy.DialContext(ctx, md);
  if (!conn || !*conn) {
    Error err = conn ? Error("dial returned no connection") : conn.error();
    tunnel_->logMetadataErr(*md, way->rule, proxy, err);
    co_return Fail(std::move(err));
  }
  tunnel_->logMetadata(*md, way->rule, **conn);
  netio::ConnPtr tracker = statistic::NewTCPTracker(*conn, tunnel_->Manager(), md, way->rule, 0, 0, false);
  co_return tracker;
}

netio::Task<Result<netio::PacketConnPtr>> DNSDialer::ListenPacket(Context ctx, std::string network,
                                                                  std::string address) {
  auto md = std::make_shared<api::Metadata>();
  md->Type = api::Type::Inner;
  md->NetWork = api::NetWork::UDP;
  if (auto r = md->SetRemoteAddress(address); !r) co_return Fail(r.error());
  // Done before routing whichever way is taken, since the direct branch passes the destination on
  // as an address and port.
  if (auto r = co_await resolveDst(ctx, *md); !r) co_return Fail(r.error());

  auto way = co_await route(ctx, md);
  if (!way) co_return Fail(way.error());
  if (!way->proxy) {
    auto dialer = tunnel_->GetKernelDialer();
    if (!dialer) co_return Fail(ErrNoDialer());
    DialOptions opts;
    opts.Interface = way->iface;
    co_return co_await dialer->ListenPacket(std::move(ctx), network, "", md->AddrPort(), std::move(opts));
  }
  // Returned without binding it to a peer, unlike the UDP branch of DialContext, so the caller
  // names the destination of each packet.
  co_return co_await listenTracked(std::move(ctx), md, *way);
}

}  // namespace zelk::tunnel
