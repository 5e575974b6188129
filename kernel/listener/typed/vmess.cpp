#include "kernel/listener/typed/vmess.h"

#include "kernel/listener/sing_vmess/vmess.h"
#include "kernel/listener/typed/inbound.h"

namespace zelk::listener::typed {
namespace {

// TLSMirror is on when its primary key is set.
bool HasPrimaryKey(const structure::Value& v) {
  if (!v.IsMap()) return false;
  const structure::Value* key = v.AsMap().Find("primary-key");
  return key != nullptr && key->IsString() && !key->AsString().empty();
}

Result<void> CheckSettings(const VmessOption& o) {
  if (auto r = RefuseUnserved({{"tlsmirror-config", HasPrimaryKey(o.TLSMirrorConfig)}}, "vmess"); !r) return r;
  // VMess encrypts on its own: plain text needs no permission.
  return CheckSecurity(o.TLS, true, {}, o.Layers.Modes());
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
    if (auto r = o.Layers.Build(server.TLS); !r) return r;
    for (const VmessUser& u : o.Users) server.Users.push_back({u.Username, u.UUID, u.AlterID});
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

Result<std::shared_ptr<api::InboundListener>> NewVmess(VmessOption option) {
  return NewInbound<Vmess>(std::move(option));
}

}  // namespace zelk::listener::typed
