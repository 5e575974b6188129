#include "kernel/listener/typed/anytls.h"

#include "kernel/listener/anytls/anytls.h"
#include "kernel/listener/typed/inbound.h"

namespace zelk::listener::typed {
namespace {

Result<void> CheckSettings(const AnyTLSOption& o) {
  std::vector<std::string> layers;
  if (LayerEnabled(o.ShadowTLS)) layers.emplace_back("shadow-tls");
  if (o.ResTLS && o.ResTLS->Enable) layers.emplace_back("res-tls");
  if (LayerEnabled(o.JLSConfig)) layers.emplace_back("jls");
  if (auto r = RefuseUnserved({{"reality-config", !o.TLS.Reality.PrivateKey.empty()}}, "anytls"); !r) return r;
  return CheckSecurity(o.TLS, o.AllowInsecure,
                       "disallow using AnyTLS without certificates/shadow-tls/res-tls/jls/allow-insecure config", layers);
}

class AnyTLS final : public ServerInbound<AnyTLSOption, anytls::Listener> {
 public:
  using ServerInbound::ServerInbound;

 protected:
  Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel) override {
    const AnyTLSOption& o = option();
    if (auto r = CheckSettings(o); !r) return r;
    auto lc = base_.ListenConfig(ex);
    anytls::ServerConfig server{base_.RawAddress(), o.Users, o.TLS.Build(), o.PaddingScheme};
    if (o.ResTLS) server.Security.ResTLS = o.ResTLS->Build();
    auto stls = ShadowTLSSettings(o.ShadowTLS);
    if (!stls) return Fail(stls.error());
    server.Security.ShadowTLS = std::move(*stls);
    auto jls = JLSSettings(o.JLSConfig);
    if (!jls) return Fail(jls.error());
    server.Security.JLS = std::move(*jls);
    auto l = anytls::New(*lc, server, std::move(tunnel), base_.Additions());
    if (!l) return Fail(l.error());
    server_ = std::move(*l);
    return {};
  }
  std::string ListeningLine() const override {
    return fmt::format("AnyTLS[{}] proxy listening at: {}", Name(), Address());
  }
};

}  // namespace

Result<std::shared_ptr<api::InboundListener>> NewAnyTLS(AnyTLSOption option) {
  return NewInbound<AnyTLS>(std::move(option));
}

}  // namespace zelk::listener::typed
