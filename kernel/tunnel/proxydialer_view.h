// The kernel tunnel seen as the by-name proxy dialer's tunnel: its connection paths, its
// configured proxies and groups, and its statistics manager.
#pragma once

#include "kernel/component/proxydialer/proxydialer.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::tunnel {

proxydialer::TunnelPtr NewProxyDialerView(TunnelPtr t);

}  // namespace zelk::tunnel
