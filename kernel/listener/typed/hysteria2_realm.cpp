/*
 * Runs the realm rendezvous service for one configured entry. Open builds the service from the
 * entry's limits and name pattern, then gives it to a listener together with the TLS settings. The
 * tunnel argument stays unnamed because no traffic is passed on to it.
 */
#include "kernel/listener/typed/hysteria2_realm.h"

#include "kernel/listener/hysteria2_realm/listener.h"
#include "kernel/listener/typed/inbound.h"

namespace zelk::listener::typed {
namespace {

class Hysteria2Realm final : public ServerInbound<Hysteria2RealmOption, hysteria2_realm::Listener> {
 public:
  using ServerInbound::ServerInbound;

 protected:
  Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr) override {
    const Hysteria2RealmOption& o = option();
    // Built before the listener, so an invalid name pattern fails before any socket is opened.
    auto srv = hysteria2_realm::server::newServer(o.Token, o.MaxRealms, o.MaxRealmsPerIP, o.TrustedProxyHeader,
                                                  o.RealmNamePattern);
    if (!srv) return Fail(srv.error());
    config::TLSServer tls;
    tls.Certificate = o.Certificate;
    tls.PrivateKey = o.PrivateKey;
    tls.ClientAuthType = o.ClientAuthType;
    tls.ClientAuthCert = o.ClientAuthCert;
    tls.EchKey = o.EchKey;
    // The service is moved into the listener, so srv must not be used after this call.
    auto l = hysteria2_realm::New(*base_.ListenConfig(ex), base_.RawAddress(), tls, std::move(*srv));
    if (!l) return Fail(l.error());
    server_ = std::move(*l);
    return {};
  }
  std::string ListeningLine() const override {
    return fmt::format("Hysteria2Realm[{}] server listening at: {}", Name(), Address());
  }
};

}  // namespace

Result<std::shared_ptr<api::InboundListener>> NewHysteria2Realm(Hysteria2RealmOption option) {
  return NewInbound<Hysteria2Realm>(std::move(option));
}

}  // namespace zelk::listener::typed
