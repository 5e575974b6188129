#include "core/common/tun_options.h"

#include "kernel/hub/executor/executor.h"
#include "kernel/hub/route/maintenance_services.h"
#include "kernel/listener/listener.h"

namespace zelk::core {
namespace {

template <class T>
std::vector<T> Of(const config::List<T>& v) {
  return v ? *v : std::vector<T>{};
}

std::vector<listener::config::Prefix> Prefixes(const std::vector<config::IPPrefix>& v) {
  std::vector<listener::config::Prefix> out;
  out.reserve(v.size());
  for (const auto& p : v) out.push_back({p.Addr, p.Bits});
  return out;
}
std::vector<listener::config::Prefix> Prefixes(const config::List<config::IPPrefix>& v) {
  return v ? Prefixes(*v) : std::vector<listener::config::Prefix>{};
}

}  // namespace

listener::config::Tun ToListenerTun(const config::Tun& t) {
  listener::config::Tun o;
  o.Enable = t.Enable;
  o.Device = t.Device;
  o.Stack = t.Stack;
  o.DNSHijack = Of(t.DNSHijack);
  o.AutoRoute = t.AutoRoute;
  o.AutoDetectInterface = t.AutoDetectInterface;
  o.MTU = t.MTU;
  o.GSO = t.GSO;
  o.GSOMaxSize = t.GSOMaxSize;
  o.Inet4Address = Prefixes(t.Inet4Address);
  o.Inet6Address = Prefixes(t.Inet6Address);
  o.IPRoute2TableIndex = t.IPRoute2TableIndex;
  o.IPRoute2RuleIndex = t.IPRoute2RuleIndex;
  o.AutoRedirect = t.AutoRedirect;
  o.AutoRedirectInputMark = t.AutoRedirectInputMark;
  o.AutoRedirectOutputMark = t.AutoRedirectOutputMark;
  o.AutoRedirectIPRoute2FallbackRuleIndex = t.AutoRedirectIPRoute2FallbackRuleIndex;
  o.LoopbackAddress = Of(t.LoopbackAddress);
  o.StrictRoute = t.StrictRoute;
  o.RouteAddress = Prefixes(t.RouteAddress);
  o.RouteAddressSet = Of(t.RouteAddressSet);
  o.RouteExcludeAddress = Prefixes(t.RouteExcludeAddress);
  o.RouteExcludeAddressSet = Of(t.RouteExcludeAddressSet);
  o.IncludeInterface = Of(t.IncludeInterface);
  o.ExcludeInterface = Of(t.ExcludeInterface);
  o.IncludeUID = Of(t.IncludeUID);
  o.IncludeUIDRange = Of(t.IncludeUIDRange);
  o.ExcludeUID = Of(t.ExcludeUID);
  o.ExcludeUIDRange = Of(t.ExcludeUIDRange);
  o.ExcludeSrcPort = Of(t.ExcludeSrcPort);
  o.ExcludeSrcPortRange = Of(t.ExcludeSrcPortRange);
  o.ExcludeDstPort = Of(t.ExcludeDstPort);
  o.ExcludeDstPortRange = Of(t.ExcludeDstPortRange);
  o.IncludeAndroidUser = Of(t.IncludeAndroidUser);
  o.IncludePackage = Of(t.IncludePackage);
  o.ExcludePackage = Of(t.ExcludePackage);
  o.IncludeMACAddress = Of(t.IncludeMACAddress);
  o.ExcludeMACAddress = Of(t.ExcludeMACAddress);
  o.EndpointIndependentNat = t.EndpointIndependentNat;
  o.UDPTimeout = t.UDPTimeout;
  o.ICMPTimeout = t.ICMPTimeout;
  o.DisableICMPForwarding = t.DisableICMPForwarding;
  o.FileDescriptor = t.FileDescriptor;
  o.Inet4RouteAddress = Prefixes(t.Inet4RouteAddress);
  o.Inet6RouteAddress = Prefixes(t.Inet6RouteAddress);
  o.Inet4RouteExcludeAddress = Prefixes(t.Inet4RouteExcludeAddress);
  o.Inet6RouteExcludeAddress = Prefixes(t.Inet6RouteExcludeAddress);
  o.RecvMsgX = t.RecvMsgX;
  o.SendMsgX = t.SendMsgX;
  o.ProcessorsPerChannel = t.ProcessorsPerChannel;
  return o;
}

void ApplyTun(const config::Tun& tun, api::TunnelPtr tunnel) {
  executor::SetLastTunConf(tun);
  listener::ReCreateTun(ToListenerTun(tun), std::move(tunnel));
}

void BindTunServices() {
  auto& services = route::ProcessMaintenanceServices();
  services.LastTunConf = [] { return executor::LastTunConf(); };
  services.ReCreateTun = [](config::Tun conf, api::TunnelPtr tunnel) {
    ApplyTun(conf, std::move(tunnel));
  };
}

}  // namespace zelk::core
