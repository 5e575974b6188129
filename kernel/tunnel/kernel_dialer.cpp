/*
 * Dials and listens for the tunnel straight through the outbound dialer. DialContext may first
 * turn a host name into an address with the caller's own resolver, then passes the call on;
 * ListenPacket forwards its arguments as they are. Both translate DialOptions through OptionsOf,
 * where an empty interface name adds no option.
 */
#include "kernel/tunnel/kernel_dialer.h"

#include "kernel/component/dialer/dialer.h"

namespace zelk::tunnel {
namespace {

std::vector<dialer::Option> OptionsOf(const DialOptions& o) {
  std::vector<dialer::Option> opts;
  if (!o.Interface.empty()) opts.push_back(dialer::WithInterface(o.Interface));
  return opts;
}

class DirectKernelDialer final : public KernelDialer {
 public:
  // A host name is resolved with options.Resolver when one is given (its one answer is
  // dialled), else by the outbound dialer's own resolution and racing.
  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, std::string address,
                                                  DialOptions options) override;
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                         api::AddrPort remote, DialOptions options) override;
};

}  // namespace

netio::Task<Result<netio::ConnPtr>> DirectKernelDialer::DialContext(Context ctx, std::string network,
                                                                    std::string address, DialOptions options) {
  if (options.Resolver) {
    auto hp = netio::SplitHostPort(address);
    // A literal address needs no lookup. One that cannot be split goes on unchanged, so the
    // outbound dialer reports what is wrong with it.
    if (hp && !netio::ParseIP(hp->first)) {
      auto ip = co_await options.Resolver->ResolveIP(ctx, hp->first);
      if (!ip) co_return Fail(Errorf("dns resolve failed: {}", ip.error()));
      address = netio::JoinHostPort(api::Unmap(*ip).to_string(), hp->second);
    }
  }
  co_return co_await dialer::DialContext(std::move(ctx), std::move(network), std::move(address), OptionsOf(options));
}

netio::Task<Result<netio::PacketConnPtr>> DirectKernelDialer::ListenPacket(Context ctx, std::string network,
                                                                           std::string address, api::AddrPort remote,
                                                                           DialOptions options) {
  co_return co_await dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), remote,
                                          OptionsOf(options));
}

KernelDialerPtr NewKernelDialer() { return std::make_shared<DirectKernelDialer>(); }

void InstallKernelDialer(Tunnel& t) { t.SetKernelDialer(NewKernelDialer()); }

}  // namespace zelk::tunnel
