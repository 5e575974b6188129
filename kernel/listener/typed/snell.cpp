/*
 * Turns a SnellOption into a running Snell server: NewSnell settles the protocol version before
 * the inbound exists, and Open then checks the layers, fills a ServerConfig and starts the
 * listener from it.
 */
#include "kernel/listener/typed/snell.h"

#include "kernel/listener/snell/snell.h"
#include "kernel/listener/typed/inbound.h"

namespace zelk::listener::typed {
namespace {

class Snell final : public ServerInbound<SnellOption, snell::Listener> {
 public:
  using ServerInbound::ServerInbound;

 protected:
  Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel) override {
    const SnellOption& o = option();
    if (auto r = CheckLayers(o.Layers); !r) return r;
    auto lc = base_.ListenConfig(ex);
    snell::ServerConfig server{base_.RawAddress(), o.Psk, o.Version, o.UDP, {}, {}, {}};
    // Without obfs-opts both strings stay empty. The mode is not checked here, so a bad one fails
    // in snell::New.
    if (o.ObfsOpts) {
      server.ObfsMode = o.ObfsOpts->Mode;
      server.ObfsHost = o.ObfsOpts->Host;
    }
    if (auto r = o.Layers.Build(server.Security); !r) return r;
    auto l = snell::New(*lc, server, std::move(tunnel), base_.Additions());
    if (!l) return Fail(l.error());
    server_ = std::move(*l);
    return {};
  }
  std::string ListeningLine() const override {
    return fmt::format("Snell[{}] proxy listening at: {}", Name(), Address());
  }
};

}  // namespace

Result<std::shared_ptr<api::InboundListener>> NewSnell(SnellOption option) {
  // Must come before the range check, which would refuse the 0 left by an omitted version.
  if (option.Version == 0) option.Version = 4;
  if (option.Version < 1 || option.Version > 5)
    return Failf("snell inbound version {} is not supported", option.Version);
  return NewInbound<Snell>(std::move(option));
}

}  // namespace zelk::listener::typed
