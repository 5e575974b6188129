/*
 * Puts a TLS mirror in front of an inbound's TCP listener and answers enrolment checks behind it.
 * Builder::NewListener wraps the raw listener, so that each accepted connection is paired with a
 * dialled connection to the mirrored server before the mirror handshake. WrapTunnel covers the
 * other end, catching connections to the control host derived from the primary key before they
 * reach the real tunnel. Both work from the same Settings, so the key must match on the two sides.
 */
#include "kernel/listener/tlsmirror/tlsmirror.h"

#include "kernel/common/log/log.h"
#include "kernel/common/net/listener.h"
#include "kernel/listener/inner/inner.h"
#include "kernel/transport/tlsmirror/crypto.h"
#include "kernel/transport/tlsmirror/enrollment.h"
#include "kernel/transport/tlsmirror/server.h"

namespace zelk::listener::tlsmirror {
namespace {

// Decorates a tunnel and diverts only TCP connections whose destination host equals the control
// host exactly; UDP and the NAT table pass straight through.
class EnrolmentTunnel final : public api::Tunnel {
 public:
  EnrolmentTunnel(api::TunnelPtr inner, std::string controlHost, std::string primaryKey)
      : inner_(std::move(inner)), control_host_(std::move(controlHost)), primary_key_(std::move(primaryKey)) {}

  netio::Task<void> HandleTCPConn(netio::ConnPtr conn, api::MetadataPtr metadata) override {
    // An ordinary connection is handed over whole, and closing it is then the inner tunnel's
    // business. The control connection ends here and is closed whatever the outcome.
    if (metadata->Host != control_host_) {
      co_await inner_->HandleTCPConn(std::move(conn), std::move(metadata));
      co_return;
    }
    (void)co_await zelk::tlsmirror::ServeEnrollmentControlConnection(Context::Background(), conn, primary_key_);
    (void)conn->Close();
  }
  void HandleUDPPacket(api::UDPPacketPtr packet, api::MetadataPtr metadata) override {
    inner_->HandleUDPPacket(std::move(packet), std::move(metadata));
  }
  // The inner table itself, so flows opened through this wrapper and directly on the tunnel share
  // their entries.
  api::NatTablePtr NatTable() override { return inner_->NatTable(); }

 private:
  const api::TunnelPtr inner_;
  const std::string control_host_;
  const std::string primary_key_;
};

}  // namespace

Result<std::shared_ptr<Builder>> New(api::TunnelPtr tunnel, const Settings& settings) {
  // Decoded only to reject a bad key at setup; the builder keeps the settings with the key as
  // text.
  if (auto key = zelk::tlsmirror::DecodePrimaryKey(settings.Config.PrimaryKey); !key) return Fail(key.error());
  if (settings.Dest.empty()) return Fail(Error("tlsmirror: dest is required"));
  return std::make_shared<Builder>(settings, std::move(tunnel));
}

std::shared_ptr<netio::TcpListener> Builder::NewListener(std::shared_ptr<netio::TcpListener> listener) const {
  auto dial = inner::TunnelDialer(tunnel_, settings_.Proxy);
  // The dialer, destination and configuration are captured by value, so the returned listener does
  // not depend on this Builder staying alive.
  return net::NewHandleContextListener(
      Context::Background(), std::move(listener),
      [dial, dest = settings_.Dest, config = settings_.Config](
          Context ctx, netio::ConnPtr raw) -> netio::Task<Result<netio::ConnPtr>> {
        // The mirrored server is dialled first, with the listener's ctx; if that fails, the mirror
        // handshake never starts and the error is returned for this connection.
        auto mirrored = co_await dial(ctx, "tcp", dest);
        if (!mirrored) co_return Fail(std::move(mirrored.error()));
        // The mirror relays for as long as the connection lives, past the handshake: the
        // listener's close must not end what it already relays, so it does not get ctx.
        co_return co_await zelk::tlsmirror::ServeConnReady(Context::Background(), std::move(raw), std::move(*mirrored),
                                                           config);
      },
      [](const Error& fault) { log::Errorln("tlsmirror server panic: {}", fault.Message()); });
}

// The control host comes from the decoded key, while the wrapper keeps the key's text, which the
// control connection takes. An error in either step returns no tunnel, so the caller cannot go on
// with an unwrapped one by mistake.
Result<api::TunnelPtr> WrapTunnel(api::TunnelPtr tunnel, const Settings& settings) {
  auto key = zelk::tlsmirror::DecodePrimaryKey(settings.Config.PrimaryKey);
  if (!key) return Fail(key.error());
  auto host = zelk::tlsmirror::ServerIdentifierHost(*key);
  if (!host) return Fail(host.error());
  return std::make_shared<EnrolmentTunnel>(std::move(tunnel), std::move(*host), settings.Config.PrimaryKey);
}

}  // namespace zelk::listener::tlsmirror
