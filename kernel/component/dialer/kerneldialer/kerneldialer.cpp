/*
 * Adapts the tunnel's dial calls to the outbound dialer: the tunnel's options become a list of
 * dialer options and the other arguments are passed on. A stream dial may first swap a host name
 * for one resolved address; a packet listen passes its remote on as given and does not consult the
 * options' resolver.
 */
#include "kernel/component/dialer/kerneldialer/kerneldialer.h"

#include "kernel/component/dialer/dialer.h"

namespace zelk::dialer {
namespace {

std::vector<Option> OptionsOf(const tunnel::DialOptions& o) {
  std::vector<Option> opts;
  if (!o.Interface.empty()) opts.push_back(WithInterface(o.Interface));
  return opts;
}

}  // namespace

netio::Task<Result<netio::ConnPtr>> KernelDialer::DialContext(Context ctx, std::string network,
                                                              std::string address,
                                                              tunnel::DialOptions options) {
  if (options.Resolver) {
    auto hp = netio::SplitHostPort(address);
    // A literal IP skips the lookup, and an address that does not split into host and port is left
    // to the dial below.
    if (hp && !netio::ParseIP(hp->first)) {
      auto ip = co_await options.Resolver->ResolveIP(ctx, hp->first);
      if (!ip) co_return Fail(Errorf("dns resolve failed: {}", ip.error()));
      address = netio::JoinHostPort(api::Unmap(*ip).to_string(), hp->second);
    }
  }
  co_return co_await dialer::DialContext(std::move(ctx), std::move(network), std::move(address),
                                         OptionsOf(options));
}

netio::Task<Result<netio::PacketConnPtr>> KernelDialer::ListenPacket(
    Context ctx, std::string network, std::string address, api::AddrPort remote,
    tunnel::DialOptions options) {
  co_return co_await dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address),
                                          remote, OptionsOf(options));
}

tunnel::KernelDialerPtr NewKernelDialer() { return std::make_shared<KernelDialer>(); }

void InstallKernelDialer(tunnel::Tunnel& t) { t.SetKernelDialer(NewKernelDialer()); }

}  // namespace zelk::dialer
