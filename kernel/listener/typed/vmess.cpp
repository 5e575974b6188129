/*
 * Opens a VMess server from one config entry. Open checks that the security settings fit together,
 * then builds the server config in steps: certificate settings first, the extra layers written
 * into them, then users and the optional mKCP and mekya transports. sing_vmess::New receives the
 * result, and server_ is set only if it succeeds.
 */
#include "kernel/listener/typed/vmess.h"

#include "kernel/listener/sing_vmess/vmess.h"
#include "kernel/listener/typed/inbound.h"

namespace zelk::listener::typed {
namespace {

Result<void> CheckSettings(const VmessOption& o) {
  // Names of the layers switched on, TLSMirror by its primary key and the rest as reported by
  // Modes. A primary key plus one other layer gives two names, which CheckSecurity can refuse as
  // mutually exclusive.
  std::vector<std::string> layers;
  if (!o.TLSMirrorConfig.PrimaryKey.empty()) layers.emplace_back("tlsmirror");
  for (auto& mode : o.Layers.Modes()) layers.push_back(std::move(mode));
  // VMess encrypts on its own: plain text needs no permission.
  return CheckSecurity(o.TLS, true, {}, layers);
}

class Vmess final : public ServerInbound<VmessOption, sing_vmess::Listener> {
 public:
  using ServerInbound::ServerInbound;

 protected:
  Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel) override {
    const VmessOption& o = option();
    if (auto r = CheckSettings(o); !r) return r;
    auto lc = base_.ListenConfig(ex);
    sing_vmess::ServerConfig server{base_.RawAddress(), {}, o.WsPath, o.TLS.Build(), o.GrpcServiceName};
    // Fills in the TLS settings already built from o.TLS, so it has to run after server is
    // constructed; it can fail, unlike the plain copies around it.
    if (auto r = o.Layers.Build(server.TLS); !r) return r;
    server.TLS.TLSMirror = o.TLSMirrorConfig.Build();
    for (const VmessUser& u : o.Users) server.Users.push_back({u.Username, u.UUID, u.AlterID});
    // Both transports stay unset unless their own Enable flag is on, whatever else their sections
    // contain.
    if (o.MKCPConfig.Enable) server.MKCP = o.MKCPConfig.Build();
    if (o.MekyaConfig.Enable) server.Mekya = o.MekyaConfig.Build();
    auto l = sing_vmess::New(*lc, std::move(tunnel), base_.Additions(), server);
    if (!l) return Fail(l.error());
    server_ = std::move(*l);
    return {};
  }
  std::string ListeningLine() const override {
    return fmt::format("Vmess[{}] proxy listening at: {}", Name(), Address());
  }
};

}  // namespace

tlsmirror::Settings TLSMirrorOption::Build() const {
  tlsmirror::Settings s;
  s.Config.PrimaryKey = PrimaryKey;
  s.Config.ExplicitNonceCipherSuites = ExplicitNonceCipherSuites;
  // Order matters in this brace list: the fixed base delay first, then the multiplier of the
  // random part.
  s.Config.DeferInstanceDerivedWrite = {DeferInstanceDerivedWriteTime.BaseNanoseconds,
                                        DeferInstanceDerivedWriteTime.UniformRandomMultiplierNanoseconds};
  s.Config.TransportLayerPadding.Enabled = TransportLayerPadding.Enabled;
  // Stays empty when the entry has no such section, which keeps "not configured" distinct from a
  // section with empty names.
  if (ConnectionEnrolment) {
    s.Config.ConnectionEnrolment = zelk::tlsmirror::ConnectionEnrolment{ConnectionEnrolment->PrimaryIngressOutbound,
                                                                        ConnectionEnrolment->PrimaryEgressOutbound};
  }
  s.Config.SequenceWatermarkingEnabled = SequenceWatermarkingEnabled;
  s.Dest = Dest;
  s.Proxy = Proxy;
  return s;
}

Result<std::shared_ptr<api::InboundListener>> NewVmess(VmessOption option) {
  return NewInbound<Vmess>(std::move(option));
}

}  // namespace zelk::listener::typed
