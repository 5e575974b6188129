/*
 * Checks a Trojan entry's settings, builds its security layer and starts one server that is given
 * the whole raw address list. The checks run in Open and not at construction, so a refused setting
 * shows up when the inbound starts to listen. The server is kept in server_, which ServerInbound
 * provides.
 */
#include "kernel/listener/typed/trojan.h"

#include "kernel/listener/trojan/trojan.h"
#include "kernel/listener/typed/inbound.h"

namespace zelk::listener::typed {
namespace {

Result<void> CheckSettings(const TrojanOption& o) {
  // The ss layer alone is enough to serve without TLS.
  StreamServerOption stream = o.Stream;
  // Changed on a copy, so the entry's own options keep the allow-insecure value they were given.
  stream.AllowInsecure = stream.AllowInsecure || o.SSOption.Enabled;
  return CheckStreamServer(
      stream, "disallow using Trojan without any certificates/shadow-tls/res-tls/jls/reality/ss/allow-insecure config");
}

class Trojan final : public ServerInbound<TrojanOption, trojan::Listener> {
 public:
  using ServerInbound::ServerInbound;

 protected:
  Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel) override {
    const TrojanOption& o = option();
    // Comes first so that a refused entry returns before any security layer is built or listener
    // opened.
    if (auto r = CheckSettings(o); !r) return r;
    auto security = o.Stream.BuildSecurity();
    if (!security) return Fail(security.error());
    auto lc = base_.ListenConfig(ex);
    // Filled by position, so the order must follow the fields of ServerConfig; the empty braces
    // are the user list, filled below.
    trojan::ServerConfig server{base_.RawAddress(),   {},
                                std::move(*security), o.Stream.WsPath,
                                o.SSOption.Enabled,   o.SSOption.Method,
                                o.SSOption.Password,  o.Stream.GrpcServiceName};
    for (const TrojanUser& u : o.Users) server.Users.push_back({u.Username, u.Password});
    auto l = trojan::New(*lc, std::move(tunnel), base_.Additions(), server);
    if (!l) return Fail(l.error());
    server_ = std::move(*l);
    return {};
  }
  std::string ListeningLine() const override {
    return fmt::format("Trojan[{}] proxy listening at: {}", Name(), Address());
  }
};

}  // namespace

Result<std::shared_ptr<api::InboundListener>> NewTrojan(TrojanOption option) {
  return NewInbound<Trojan>(std::move(option));
}

}  // namespace zelk::listener::typed
