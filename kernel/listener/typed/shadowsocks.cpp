#include "kernel/listener/typed/shadowsocks.h"

#include "kernel/listener/typed/inbound.h"
#include "kernel/listener/shadowsocks/shadowsocks.h"

namespace zelk::listener::typed {
namespace {

Result<void> RefuseLayers(const ShadowSocksOption& o) {
  std::vector<std::string> layers;
  if (LayerEnabled(o.ShadowTLS)) layers.emplace_back("shadow-tls");
  if (LayerEnabled(o.ResTLS)) layers.emplace_back("res-tls");
  if (LayerEnabled(o.JLSConfig)) layers.emplace_back("jls");
  if (auto r = CheckSecurity({}, true, {}, layers); !r) return r;
  return RefuseUnserved({{"kcp-tun", LayerEnabled(o.KcpTun)}}, "shadowsocks");
}

class ShadowSocks final : public ServerInbound<ShadowSocksOption, shadowsocks::Listener> {
 public:
  using ServerInbound::ServerInbound;

 protected:
  Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel) override {
    const ShadowSocksOption& o = option();
    if (auto r = RefuseLayers(o); !r) return r;
    auto lc = base_.ListenConfig(ex);
    shadowsocks::ServerConfig server{base_.RawAddress(), o.Password, o.Cipher, o.UDP};
    auto stls = ShadowTLSSettings(o.ShadowTLS);
    if (!stls) return Fail(stls.error());
    server.Security.ShadowTLS = std::move(*stls);
    auto restls = ResTLSSettings(o.ResTLS);
    if (!restls) return Fail(restls.error());
    server.Security.ResTLS = std::move(*restls);
    auto jls = JLSSettings(o.JLSConfig);
    if (!jls) return Fail(jls.error());
    server.Security.JLS = std::move(*jls);
    if (LayerEnabled(o.SimpleObfs)) {
      server.ObfsMode = LayerText(o.SimpleObfs, "mode");
      if (server.ObfsMode.empty()) return Fail(Error("unsupported simple obfs mode: "));
    }
    auto l = shadowsocks::Listener::New(ex, *lc, std::move(tunnel), base_.Additions(), server);
    if (!l) return Fail(l.error());
    server_ = std::move(*l);
    return {};
  }
  std::string ListeningLine() const override {
    return fmt::format("ShadowSocks[{}] proxy listening at: {}", Name(), Address());
  }
};

}  // namespace

Result<std::shared_ptr<api::InboundListener>> NewShadowSocks(ShadowSocksOption option) {
  return NewInbound<ShadowSocks>(std::move(option));
}

}  // namespace zelk::listener::typed
