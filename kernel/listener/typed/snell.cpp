#include "kernel/listener/typed/snell.h"

#include "kernel/listener/snell/snell.h"
#include "kernel/listener/typed/inbound.h"

namespace zelk::listener::typed {
namespace {

Result<void> CheckLayers(const SnellOption& o) {
  std::vector<std::string> layers;
  if (LayerEnabled(o.ShadowTLS)) layers.emplace_back("shadow-tls");
  if (o.ResTLS && o.ResTLS->Enable) layers.emplace_back("res-tls");
  if (LayerEnabled(o.JLSConfig)) layers.emplace_back("jls");
  // Plain text is this kind's default, so no layer is needed.
  return CheckSecurity({}, true, {}, layers);
}

class Snell final : public ServerInbound<SnellOption, snell::Listener> {
 public:
  using ServerInbound::ServerInbound;

 protected:
  Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel) override {
    const SnellOption& o = option();
    if (auto r = CheckLayers(o); !r) return r;
    auto lc = base_.ListenConfig(ex);
    snell::ServerConfig server{base_.RawAddress(), o.Psk, o.Version, o.UDP, {}, {}, {}};
    if (o.ObfsOpts) {
      server.ObfsMode = o.ObfsOpts->Mode;
      server.ObfsHost = o.ObfsOpts->Host;
    }
    if (o.ResTLS) server.Security.ResTLS = o.ResTLS->Build();
    auto stls = ShadowTLSSettings(o.ShadowTLS);
    if (!stls) return Fail(stls.error());
    server.Security.ShadowTLS = std::move(*stls);
    auto jls = JLSSettings(o.JLSConfig);
    if (!jls) return Fail(jls.error());
    server.Security.JLS = std::move(*jls);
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
  if (option.Version == 0) option.Version = 4;
  if (option.Version < 1 || option.Version > 5) return Failf("snell inbound version {} is not supported", option.Version);
  return NewInbound<Snell>(std::move(option));
}

}  // namespace zelk::listener::typed
