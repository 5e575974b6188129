/*
 * Stores the identity, flags and socket settings of an outbound and turns them into dialer
 * options, a ProxyInfo and a small JSON text. BaseOptionOf gathers the settings from a decoded
 * proxy entry, the constructor moves them into members, and the other methods only read those.
 * Dials fail here until an adapter overrides them, while ResolveUDP works as it stands and fills
 * in the caller's metadata.
 */
#include "kernel/adapter/outbound/base.h"

#include <nlohmann/json.hpp>

#include "kernel/adapter/outbound/option.h"
#include "kernel/adapter/outbound/util.h"
#include "kernel/component/resolver/resolver.h"

namespace zelk::outbound {

Base::Base(BaseOption opt)
    : name_(std::move(opt.Name)),
      addr_(std::move(opt.Addr)),
      tp_(opt.Type),
      pd_name_(std::move(opt.ProviderName)),
      udp_(opt.UDP),
      xudp_(opt.XUDP),
      tfo_(opt.TFO),
      mp_tcp_(opt.MPTCP),
      iface_(std::move(opt.Interface)),
      rmark_(opt.RoutingMark),
      prefer_(opt.Prefer),
      id_(utils::NewUUIDV4()) {}

std::shared_ptr<Base> NewBase(BaseOption opt) { return std::make_shared<Base>(std::move(opt)); }

// XUDP is not taken from the entry and stays false; an adapter that wants it sets it on the
// returned value before building its Base.
BaseOption BaseOptionOf(const BasicOption& basic, std::string name, std::string addr, api::AdapterType type, bool udp) {
  BaseOption opt;
  opt.Name = std::move(name);
  opt.Addr = std::move(addr);
  opt.Type = type;
  opt.ProviderName = basic.ProviderName;
  opt.UDP = udp;
  opt.TFO = basic.TFO;
  opt.MPTCP = basic.MPTCP;
  opt.Interface = basic.Interface;
  opt.RoutingMark = basic.RoutingMark;
  opt.Prefer = basic.IPVersion;
  return opt;
}

api::ProxyInfo Base::ProxyInfo() const {
  api::ProxyInfo info;
  info.XUDP = xudp_;
  info.TFO = tfo_;
  info.MPTCP = mp_tcp_;
  info.Interface = iface_;
  info.RoutingMark = rmark_;
  info.ProviderName = pd_name_;
  return info;
}

netio::Task<Result<api::ConnPtr>> Base::DialContext(Context, api::MetadataPtr) { co_return Fail(NotSupportedError()); }

netio::Task<Result<api::PacketConnPtr>> Base::ListenPacketContext(Context, api::MetadataPtr) {
  co_return Fail(NotSupportedError());
}

std::vector<dialer::Option> Base::DialOptions() const {
  std::vector<dialer::Option> opts;
  // An empty interface name and a routing mark of 0 mean "not set", so neither reaches the dialer.
  if (!iface_.empty()) opts.push_back(dialer::WithInterface(iface_));
  if (rmark_ != 0) opts.push_back(dialer::WithRoutingMark(rmark_));
  // Adds at most one family option. The flag of WithOnlySingleStack selects IPv4 when true and
  // IPv6 when false; DualStack leaves the dialer's default alone.
  switch (prefer_) {
    case api::DNSPrefer::IPv4Only:
      opts.push_back(dialer::WithOnlySingleStack(true));
      break;
    case api::DNSPrefer::IPv6Only:
      opts.push_back(dialer::WithOnlySingleStack(false));
      break;
    case api::DNSPrefer::IPv4Prefer:
      opts.push_back(dialer::WithPreferIPv4());
      break;
    case api::DNSPrefer::IPv6Prefer:
      opts.push_back(dialer::WithPreferIPv6());
      break;
    case api::DNSPrefer::DualStack:
      break;
  }
  if (tfo_) opts.push_back(dialer::WithTFO(true));
  if (mp_tcp_) opts.push_back(dialer::WithMPTCP(true));
  return opts;
}

netio::Task<Result<void>> Base::ResolveUDP(Context ctx, api::MetadataPtr metadata) {
  if (metadata->DstIP) co_return Result<void>{};
  // The resolver is loaded from the hook at each call, so a replaced main resolver takes effect
  // without rebuilding the adapter.
  auto ip = co_await resolveIPWithResolver(std::move(ctx), metadata->Host, prefer_, resolver::MainResolverHook.Load());
  if (!ip) co_return Failf("can't resolve ip: {}", ip.error());
  // Written only on success, and into the metadata the caller shares: a failed lookup leaves DstIP
  // unset, and a later call with the same metadata skips the lookup.
  metadata->DstIP = *ip;
  co_return Result<void>{};
}

Result<std::string> Base::MarshalJSON() const {
  // An ordered_json keeps insertion order, so "type" comes before "id" in the text.
  nlohmann::ordered_json j;
  j["type"] = api::String(tp_);
  j["id"] = Id();
  return j.dump();
}

}  // namespace zelk::outbound
