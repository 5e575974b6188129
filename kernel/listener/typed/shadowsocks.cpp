/*
 * Turns a parsed ShadowSocksOption into a running Shadowsocks server: NewShadowSocks wraps the
 * option in an inbound, and Open checks the layers, fills a ServerConfig and starts the listener
 * from it.
 */
#include "kernel/listener/typed/shadowsocks.h"

#include "kernel/listener/shadowsocks/shadowsocks.h"
#include "kernel/listener/typed/inbound.h"

namespace zelk::listener::typed {
namespace {

class ShadowSocks final : public ServerInbound<ShadowSocksOption, shadowsocks::Listener> {
 public:
  using ServerInbound::ServerInbound;

 protected:
  Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel) override {
    const ShadowSocksOption& o = option();
    if (auto r = CheckLayers(o.Layers); !r) return r;
    auto lc = base_.ListenConfig(ex);
    shadowsocks::ServerConfig server{base_.RawAddress(), o.Password, o.Cipher, o.UDP};
    if (auto r = o.Layers.Build(server.Security); !r) return r;
    // Present but switched off, as in `kcp-tun: {enable: false}`, leaves server.KcpTun unset and
    // the inbound still opens.
    if (o.KcpTun && o.KcpTun->Enable) server.KcpTun = o.KcpTun->Build();
    if (LayerEnabled(o.SimpleObfs)) {
      server.ObfsMode = LayerText(o.SimpleObfs, "mode");
      // Only a missing or empty mode is refused here; other text, such as `websocket`, goes on to
      // Listener::New.
      if (server.ObfsMode.empty()) return Fail(Error("unsupported simple obfs mode: "));
    }
    auto l = shadowsocks::Listener::New(ex, *lc, std::move(tunnel), base_.Additions(), server);
    if (!l) return Fail(l.error());
    // Reached only after every step succeeded, so a failed Open leaves server_ as it was.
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
