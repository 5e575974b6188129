// The tunnel's direct dialer over the outbound dialer: DNS upstreams that go out directly
// dial through it, with the interface and resolver their configuration names.
#pragma once

#include "kernel/tunnel/services.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::tunnel {

KernelDialerPtr NewKernelDialer();

// Installs the direct dialer in the tunnel (the process-wide one by default).
void InstallKernelDialer(Tunnel& t = *Default());

}  // namespace zelk::tunnel
