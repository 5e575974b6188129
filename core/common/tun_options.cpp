/*
 * Turns the document's TUN record into the listener's, applies it, and lends the same path to the
 * control interface. The TUN callback bound here goes through ApplyTun, so a partial update is
 * also remembered before the listener is re-created.
 */
#include "core/common/tun_options.h"

#include "kernel/hub/executor/executor.h"
#include "kernel/hub/route/maintenance_services.h"
#include "kernel/listener/listener.h"

namespace zelk::core {
listener::config::Tun ToListenerTun(const config::Tun& t) {
  const auto prefix = [](const config::IPPrefix& from, listener::config::Prefix& to) { to = {from.Addr, from.Bits}; };
  listener::config::Tun o;
  listener::config::ConvertTunFields(t, o, prefix);
  // The IPv4 prefixes are appended here one by one, with the same converter that the shared field
  // copy takes.
  o.Inet4Address.reserve(t.Inet4Address.size());
  for (const auto& p : t.Inet4Address) prefix(p, o.Inet4Address.emplace_back());
  return o;
}

void ApplyTun(const config::Tun& tun, api::TunnelPtr tunnel) {
  executor::SetLastTunConf(tun);
  listener::ReCreateTun(ToListenerTun(tun), std::move(tunnel));
}

void BindTunServices() {
  auto& services = route::ProcessMaintenanceServices();
  services.LastTunConf = [] { return executor::LastTunConf(); };
  services.ReCreateTun = [](config::Tun conf, api::TunnelPtr tunnel) { ApplyTun(conf, std::move(tunnel)); };
  services.LastTuicConf = [] { return listener::LastTuicConf(); };
  services.ReCreateTuic = [](config::TuicServer conf, api::TunnelPtr tunnel) {
    listener::ReCreateTuic(std::move(conf), std::move(tunnel));
  };
}

}  // namespace zelk::core
