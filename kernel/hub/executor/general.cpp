// The live general settings: written whole by the apply (and by a parse, temporarily), read
// back by GetGeneral. Each value lives with the package that reads it on its hot path.
#include <mutex>

#include "kernel/adapter/proxy.h"
#include "kernel/common/log/log.h"
#include "kernel/component/dialer/settings.h"
#include "kernel/component/geodata/settings.h"
#include "kernel/component/http/http.h"
#include "kernel/component/iface/iface.h"
#include "kernel/component/keepalive/keepalive.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/component/resource/cache.h"
#include "kernel/hub/executor/executor.h"
#include "kernel/hub/executor/steps.h"
#include "kernel/listener/auth/auth.h"
#include "kernel/listener/config/tun.h"
#include "kernel/listener/inbound/ipfilter.h"
#include "kernel/listener/inbound/listen.h"
#include "kernel/listener/listener.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::executor {
namespace {

using Seconds = std::chrono::seconds;

// Guards g_last_tun, which is written when the TUN is re-created and may be read from other
// threads at the same time.
std::mutex g_tun_mu;
config::Tun g_last_tun;

std::vector<config::IPPrefix> FromPrefixes(const listener::inbound::PrefixList& list) {
  std::vector<config::IPPrefix> out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back({p.Addr, p.Bits});
  return out;
}

}  // namespace

// Converts field by field from the document's prefix type to the listeners' one; FromPrefixes is
// the way back, and both keep the order and any duplicates.
listener::inbound::PrefixList ToPrefixes(const std::vector<config::IPPrefix>& list) {
  listener::inbound::PrefixList out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back({p.Addr, p.Bits});
  return out;
}

// Stores each value on its own, with no lock over the whole, so a GetGeneral running meanwhile can
// see some new values beside old ones. Ports, TUN, users, prefixes, the LAN switch and the log
// level are not written here, so a temporary update leaves them alone.
void updateGeneral(const config::General& general, bool logging) {
  // The two enums are converted by number, so their enumerators must keep equal values; GetGeneral
  // casts back the same way.
  tunnel::SetMode(static_cast<tunnel::TunnelMode>(static_cast<int32_t>(general.Mode)));
  tunnel::SetFindProcessMode(general.FindProcessMode);
  // Stored inverted, and inverted again when GetGeneral reads it.
  resolver::DisableIPv6.Store(!general.IPv6);

  dialer::SetTcpConcurrent(general.TCPConcurrent);
  if (logging && general.TCPConcurrent) log::Infoln("Use tcp concurrent");

  listener::inbound::SetTfo(general.InboundTfo);
  listener::inbound::SetMPTCP(general.InboundMPTCP);

  keepalive::SetKeepAliveIdle(Seconds(general.KeepAliveIdle));
  keepalive::SetKeepAliveInterval(Seconds(general.KeepAliveInterval));
  keepalive::SetDisableKeepAlive(general.DisableKeepAlive);

  adapter::UnifiedDelay.Store(general.UnifiedDelay);
  dialer::GlobalInterfaceName.Store(general.Interface);
  dialer::GlobalRoutingMark.store(static_cast<int32_t>(general.RoutingMark));
  if (logging && general.RoutingMark > 0) log::Infoln("Use routing mark: {:#x}", general.RoutingMark);

  // The next interface lookup reads the system afresh.
  iface::FlushCache();

  geodata::SetGeodataMode(general.GeodataMode);
  geodata::SetLoader(general.GeodataLoader);
  geodata::SetSiteMatcher(general.GeositeMatcher);
  geodata::SetGeoXUrl({general.GeoXUrl.GeoIp, general.GeoXUrl.Mmdb, general.GeoXUrl.ASN, general.GeoXUrl.GeoSite});
  http::SetUA(general.GlobalUA);
  resource::SetETag(general.ETagSupport);
}

// Collects a snapshot from the owning packages, so it shows what is in force and not what the last
// document asked for. The values are read one after another and may straddle an apply.
config::General GetGeneral() {
  config::General g;
  const auto ports = listener::GetPorts();
  g.Port = ports.Port;
  g.SocksPort = ports.SocksPort;
  g.RedirPort = ports.RedirPort;
  g.TProxyPort = ports.TProxyPort;
  g.MixedPort = ports.MixedPort;
  g.ShadowSocksConfig = ports.ShadowSocksConfig;
  g.VmessConfig = ports.VmessConfig;
  {
    // Held just for the copy and released before the listener package is asked anything.
    std::lock_guard lock(g_tun_mu);
    g.Tun = g_last_tun;
  }
  // A TUN listener that failed to start (or was closed) is reported off, whatever the
  // document asked.
  if (!listener::GetTunConf().Enable) g.Tun.Enable = false;
  // No TUIC server runs in this kernel: the empty record with enable false.
  if (auto a = listener::auth::Default()->Authenticator()) g.Authentication = a->Users();
  g.SkipAuthPrefixes = FromPrefixes(listener::inbound::SkipAuthPrefixes());
  g.LanAllowedIPs = FromPrefixes(listener::inbound::AllowedIPs());
  g.LanDisAllowedIPs = FromPrefixes(listener::inbound::DisAllowedIPs());
  g.AllowLan = listener::AllowLan();
  g.BindAddress = listener::BindAddress();
  g.InboundTfo = listener::inbound::Tfo();
  g.InboundMPTCP = listener::inbound::MPTCP();

  g.Mode = static_cast<config::TunnelMode>(static_cast<int32_t>(tunnel::Mode()));
  g.UnifiedDelay = adapter::UnifiedDelay.Load();
  g.LogLevel = log::Level();
  g.IPv6 = !resolver::DisableIPv6.Load();
  g.Interface = dialer::GlobalInterfaceName.Load();
  // The firewall step sets this mark too, so it may differ from the one in the applied document.
  g.RoutingMark = dialer::GlobalRoutingMark.load();
  const auto urls = geodata::GeoXUrls();
  g.GeoXUrl = {urls.GeoIp, urls.Mmdb, urls.ASN, urls.GeoSite};
  const auto geo = geoUpdaterSettings();
  g.GeoAutoUpdate = geo.autoUpdate;
  g.GeoUpdateInterval = geo.intervalHours;
  g.GeodataMode = geodata::GeodataMode();
  g.GeodataLoader = geodata::LoaderName();
  g.GeositeMatcher = geodata::SiteMatcher();
  g.TCPConcurrent = dialer::GetTcpConcurrent();
  g.FindProcessMode = tunnel::FindProcessMode();
  // The dispatcher's actual state: false when the sniffer failed to build, even if the document
  // enabled it.
  g.Sniffing = tunnel::IsSniffing();
  g.GlobalUA = http::UA();
  g.ETagSupport = resource::ETag();
  // The cast drops fractions of a second; updateGeneral writes whole seconds, so its values come
  // back unchanged.
  g.KeepAliveIdle = std::chrono::duration_cast<Seconds>(keepalive::KeepAliveIdle()).count();
  g.KeepAliveInterval = std::chrono::duration_cast<Seconds>(keepalive::KeepAliveInterval()).count();
  g.DisableKeepAlive = keepalive::DisableKeepAlive();
  return g;
}

// The old values must be read before the update overwrites them. Overlapping updates have to be
// undone in reverse order: if A goes from rule to global and B then saves global, restoring A
// first and B second leaves global in force.
config::RestoreGeneral temporaryUpdateGeneral(const config::General& general) {
  config::General before = GetGeneral();
  updateGeneral(general, false);
  return [before = std::move(before)] { updateGeneral(before, false); };
}

void SetLastTunConf(config::Tun tun) {
  std::lock_guard lock(g_tun_mu);
  g_last_tun = std::move(tun);
}

// Returns a copy made under the lock, so the caller can edit it freely without touching the stored
// record.
config::Tun LastTunConf() {
  std::lock_guard lock(g_tun_mu);
  return g_last_tun;
}

}  // namespace zelk::executor
