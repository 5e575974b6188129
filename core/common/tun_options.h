// The document's `tun` section as the TUN listener's option record.
#pragma once

#include "kernel/api/tunnel.h"
#include "kernel/config/tun.h"
#include "kernel/listener/config/tun.h"

namespace zelk::core {

listener::config::Tun ToListenerTun(const config::Tun& tun);

// Applies a `tun` record: remembered for GetGeneral and partial updates, then handed to the
// TUN slot of the listener manager.
void ApplyTun(const config::Tun& tun, api::TunnelPtr tunnel);

// Lets the control interface's partial updates re-create the TUN listener as the core does.
void BindTunServices();

}  // namespace zelk::core
