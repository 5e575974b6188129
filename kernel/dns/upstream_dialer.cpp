/*
 * Holds the process-wide factory that makes the dialers of DNS upstreams, and falls back to a
 * dialer whose calls all fail, so that a missing factory shows as an error at dial time and not as
 * a null pointer.
 */
#include "kernel/dns/upstream_dialer.h"

#include "kernel/common/atomic/typed.h"

namespace zelk::dns {
namespace {

atomic::TypedValue<std::shared_ptr<const UpstreamDialerFactory>> g_factory;

Error ErrNotInstalled() { return Error("dns: no upstream dialer installed"); }

class Uninstalled final : public UpstreamDialer {
 public:
  netio::Task<Result<netio::ConnPtr>> DialContext(Context, std::string, std::string) override {
    co_return Fail(ErrNotInstalled());
  }
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context, std::string, std::string) override {
    co_return Fail(ErrNotInstalled());
  }
};

}  // namespace

void SetUpstreamDialerFactory(UpstreamDialerFactory factory) {
  g_factory.Store(std::make_shared<const UpstreamDialerFactory>(std::move(factory)));
}

UpstreamDialerPtr newUpstreamDialer(resolver::ResolverPtr r, api::ProxyAdapterPtr proxyAdapter,
                                    const std::string& proxyName) {
  // This copy of the pointer keeps the factory alive during the call, even if another is stored
  // meanwhile.
  auto factory = g_factory.Load();
  // An empty std::function can be stored too, and calling it would throw.
  if (!factory || !*factory) return std::make_shared<Uninstalled>();
  auto dialer = (*factory)(std::move(r), std::move(proxyAdapter), proxyName);
  return dialer ? dialer : std::make_shared<Uninstalled>();
}

}  // namespace zelk::dns
