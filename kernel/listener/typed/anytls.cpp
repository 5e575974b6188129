/*
 * Starts an AnyTLS server for one configured listener entry. Open first rejects settings the
 * server can't run with, then turns the entry's options into a server config, adds the security
 * layers and starts the listener.
 */
#include "kernel/listener/typed/anytls.h"

#include "kernel/listener/anytls/anytls.h"
#include "kernel/listener/typed/inbound.h"

namespace zelk::listener::typed {
namespace {

// The reality key is tested first, so an entry that has one gets that error even when it also
// lacks a certificate.
Result<void> CheckSettings(const AnyTLSOption& o) {
  if (auto r = RefuseUnserved({{"reality-config", !o.TLS.Reality.PrivateKey.empty()}}, "anytls"); !r) return r;
  return CheckSecurity(o.TLS, o.AllowInsecure,
                       "disallow using AnyTLS without certificates/shadow-tls/res-tls/jls/allow-insecure config",
                       o.Layers.Modes());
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
    // Build fills server.Security in place, so it has to run before the config is handed to New.
    if (auto r = o.Layers.Build(server.Security); !r) return r;
    auto l = anytls::New(*lc, server, std::move(tunnel), base_.Additions());
    if (!l) return Fail(l.error());
    // Set only on success: a failed Open leaves server_ as it was.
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
