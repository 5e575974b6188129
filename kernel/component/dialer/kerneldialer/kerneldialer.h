// The tunnel's direct dialer over the outbound dialer: DNS upstreams that go out directly
// dial through it, with the interface and resolver their configuration names.
#pragma once

#include "kernel/tunnel/services.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::dialer {

class KernelDialer final : public tunnel::KernelDialer {
 public:
  // A host name is resolved with options.Resolver when one is given (its one answer is
  // dialled), else by the outbound dialer's own resolution and racing.
  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network,
                                                  std::string address,
                                                  tunnel::DialOptions options) override;
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, std::string network,
                                                         std::string address,
                                                         api::AddrPort remote,
                                                         tunnel::DialOptions options) override;
};

tunnel::KernelDialerPtr NewKernelDialer();

// Installs a KernelDialer in the tunnel (the process-wide one by default).
void InstallKernelDialer(tunnel::Tunnel& t = *tunnel::Default());

}  // namespace zelk::dialer
