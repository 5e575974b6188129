/*
 * Opens a VLESS server from one config entry. Open checks the settings, builds the security layer,
 * copies users, paths and decryption into a server config and passes it to sing_vless::New. Each
 * failing step returns its error at once, and server_ is set only after the last one succeeded.
 */
#include "kernel/listener/typed/vless.h"

#include "kernel/listener/sing_vless/vless.h"
#include "kernel/listener/typed/inbound.h"
#include "kernel/transport/vless/encryption/keys.h"

namespace zelk::listener::typed {
namespace {

Result<void> CheckSettings(const VlessOption& o) {
  // Off covers both an empty value and "none"; other text counts as encryption here, even if it is
  // malformed.
  const bool decryption = !vless::encryption::SettingIsOff(o.Decryption);
  // XHTTP's own HTTP server takes every request: WebSocket and gRPC would need a route of it.
  const bool besideXHTTP = o.XHTTPConfig.Enabled() && (!o.Stream.WsPath.empty() || !o.Stream.GrpcServiceName.empty());
  // Runs before the security check, so an entry with both faults reports the clashing transports.
  if (auto r = RefuseUnserved({{"xhttp-config with ws-path or grpc-service-name", besideXHTTP}}, "vless"); !r) {
    return r;
  }
  // The encryption layer stands in for a TLS-style one; a setting it refuses fails creation later.
  StreamServerOption stream = o.Stream;
  // Changed on a copy: the option itself stays as written, and encryption alone is enough to pass
  // the check below.
  stream.AllowInsecure = stream.AllowInsecure || decryption;
  return CheckStreamServer(
      stream,
      "disallow using Vless without any certificates/shadow-tls/res-tls/jls/reality/decryption/allow-insecure config");
}

class Vless final : public ServerInbound<VlessOption, sing_vless::Listener> {
 public:
  using ServerInbound::ServerInbound;

 protected:
  Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel) override {
    const VlessOption& o = option();
    if (auto r = CheckSettings(o); !r) return r;
    auto lc = base_.ListenConfig(ex);
    auto security = o.Stream.BuildSecurity();
    if (!security) return Fail(security.error());
    sing_vless::ServerConfig server{
        base_.RawAddress(), {}, std::move(*security), o.Stream.WsPath, o.Stream.GrpcServiceName};
    for (const VlessUser& u : o.Users) server.Users.push_back({u.Username, u.UUID, u.Flow});
    // Left unset unless path, host or mode is given, so the other XHTTP keys alone do not turn it
    // on.
    if (o.XHTTPConfig.Enabled()) server.XHTTP = o.XHTTPConfig.Build();
    server.Decryption = o.Decryption;
    auto l = sing_vless::New(*lc, std::move(tunnel), base_.Additions(), server);
    if (!l) return Fail(l.error());
    server_ = std::move(*l);
    return {};
  }
  std::string ListeningLine() const override {
    return fmt::format("Vless[{}] proxy listening at: {}", Name(), Address());
  }
};

}  // namespace

xhttp::Config XHTTPServerOption::Build() const {
  xhttp::Config c;
  // Assigns the shared base part in one go. Fields added to LayoutOptions follow by themselves,
  // while one added to XHTTPServerOption needs its own line here.
  static_cast<xhttp::LayoutOptions&>(c) = *this;
  c.NoSSEHeader = NoSSEHeader;
  c.ScStreamUpServerSecs = ScStreamUpServerSecs;
  c.ScMaxBufferedPosts = ScMaxBufferedPosts;
  return c;
}

Result<std::shared_ptr<api::InboundListener>> NewVless(VlessOption option) {
  return NewInbound<Vless>(std::move(option));
}

}  // namespace zelk::listener::typed
