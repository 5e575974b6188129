/*
 * Turns the option of an entry into a running TrustTunnel service. The factory wraps the option in
 * an inbound, whose Open copies the settings into the server's own record and creates the listener
 * from it. The listener is stored after it was created without an error, so a failed start returns
 * the server's error and stores nothing.
 */
#include "kernel/listener/typed/trusttunnel.h"

#include "kernel/listener/trusttunnel/trusttunnel.h"
#include "kernel/listener/typed/inbound.h"

namespace zelk::listener::typed {
namespace {

class TrustTunnel final : public ServerInbound<TrustTunnelOption, trusttunnel::Listener> {
 public:
  using ServerInbound::ServerInbound;

 protected:
  Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel) override {
    const TrustTunnelOption& o = option();
    config::TrustTunnelServer record;
    record.Enable = true;
    record.Listen = base_.RawAddress();
    // A later entry of the same name replaces the earlier password.
    for (const auto& u : o.Users) record.Users[u.Username] = u.Password;
    record.Certificate = o.Certificate;
    record.PrivateKey = o.PrivateKey;
    record.ClientAuthType = o.ClientAuthType;
    record.ClientAuthCert = o.ClientAuthCert;
    record.EchKey = o.EchKey;
    record.Network = o.Network;
    record.CongestionController = o.CongestionController;
    record.CWND = o.CWND;
    record.BBRProfile = o.BBRProfile;
    // The record and the tunnel are moved into the call, so code added below must not read them.
    auto l =
        trusttunnel::Listener::New(*base_.ListenConfig(ex), std::move(record), std::move(tunnel), base_.Additions());
    if (!l) return Fail(l.error());
    server_ = std::move(*l);
    return {};
  }
  std::string ListeningLine() const override {
    return fmt::format("TrustTunnel[{}] proxy listening at: {}", Name(), Address());
  }
};

}  // namespace

Result<std::shared_ptr<api::InboundListener>> NewTrustTunnel(TrustTunnelOption option) {
  return NewInbound<TrustTunnel>(std::move(option));
}

}  // namespace zelk::listener::typed
